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
  EvictTo(max_size_ - need);
  size_t name_hash = NameHash(name);
  uint64_t& name_head = name_heads_[name_hash % kBuckets];
  uint64_t& field_head = field_heads_[FieldHash(name_hash, value) % kBuckets];
  entries_.push_front({{std::move(name), std::move(value)}, name_head, field_head});
  name_head = field_head = ++added_;
  size_ += need;
}

void HeaderTable::SetMaxSize(size_t max_size) {
  max_size_ = max_size;
  EvictTo(max_size_);
}

size_t HeaderTable::Find(std::string_view name, std::string_view value, bool* value_matches) const {
  size_t name_hash = NameHash(name);
  uint64_t n = field_heads_[FieldHash(name_hash, value) % kBuckets];
  for (; Live(n); n = At(n).older_same_field) {
    const HeaderField& f = At(n).field;
    if (f.name == name && f.value == value) {
      *value_matches = true;
      return static_cast<size_t>(added_ - n + 1);
    }
  }
  *value_matches = false;
  for (n = name_heads_[name_hash % kBuckets]; Live(n); n = At(n).older_same_name) {
    if (At(n).field.name == name) return static_cast<size_t>(added_ - n + 1);
  }
  return 0;
}

}  // namespace reedrpc::hpack
