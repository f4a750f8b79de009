/*
 * Stores the dynamic table's entries newest first, counts their bytes, and finds them through hash
 * chains. Add and SetMaxSize both make room through EvictTo. The first Find links the entries
 * already present; after that, Add links each new one.
 */
#include "rpc/hpack/header_table.h"

#include <functional>

namespace reedrpc::hpack {

size_t HeaderTable::NameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

size_t HeaderTable::FieldHash(size_t name_hash, std::string_view value) {
  return (name_hash * 0x9e3779b97f4a7c15u) ^ std::hash<std::string_view>{}(value);
}

void HeaderTable::EvictTo(size_t limit) {
  while (size_ > limit && !entries_.empty()) {
    const HeaderField& oldest = entries_.back().field;
    size_ -= FieldSize(oldest.name.size(), oldest.value.size());
    entries_.pop_back();
  }
}

void HeaderTable::Add(std::string name, std::string value) {
  size_t need = FieldSize(name.size(), value.size());
  if (need > max_size_) {
    EvictTo(0);
    return;
  }
  // With a maximum of 100, a 40-byte entry first evicts down to 60 or less, so the total never
  // passes the maximum.
  EvictTo(max_size_ - need);
  entries_.push_front({{std::move(name), std::move(value)}, 0, 0});
  ++added_;
  // `added_` must already count this entry, since Link derives its number from it.
  if (!heads_.empty()) Link(0);
  size_ += need;
}

void HeaderTable::Link(size_t position) {
  Entry& e = entries_[position];
  size_t name_hash = NameHash(e.field.name);
  uint64_t& name_head = heads_[name_hash % kBuckets];
  uint64_t& field_head = heads_[kBuckets + FieldHash(name_hash, e.field.value) % kBuckets];
  e.older_same_name = name_head;
  e.older_same_field = field_head;
  name_head = field_head = added_ - position;
}

void HeaderTable::SetMaxSize(size_t max_size) {
  max_size_ = max_size;
  EvictTo(max_size_);
}

size_t HeaderTable::Find(std::string_view name, std::string_view value, bool* value_matches) {
  if (heads_.empty()) {
    heads_.assign(2 * kBuckets, 0);
    for (size_t i = entries_.size(); i > 0; --i) Link(i - 1);  // the oldest first
  }
  size_t name_hash = NameHash(name);
  uint64_t n = heads_[kBuckets + FieldHash(name_hash, value) % kBuckets];
  // Different fields can share a bucket, so the text is compared too. An empty bucket's 0 is never
  // live, as the table holds at most `added_` entries.
  for (; Live(n); n = At(n).older_same_field) {
    const HeaderField& f = At(n).field;
    if (f.name == name && f.value == value) {
      *value_matches = true;
      return static_cast<size_t>(added_ - n + 1);
    }
  }
  *value_matches = false;
  for (n = heads_[name_hash % kBuckets]; Live(n); n = At(n).older_same_name) {
    if (At(n).field.name == name) return static_cast<size_t>(added_ - n + 1);
  }
  return 0;
}

}  // namespace reedrpc::hpack
