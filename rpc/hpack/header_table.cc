#include "rpc/hpack/header_table.h"

namespace reedrpc::hpack {

void HeaderTable::EvictTo(size_t limit) {
  while (size_ > limit && !entries_.empty()) {
    size_ -= FieldSize(entries_.back().name.size(), entries_.back().value.size());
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
  entries_.push_front({std::move(name), std::move(value)});
  size_ += need;
}

void HeaderTable::SetMaxSize(size_t max_size) {
  max_size_ = max_size;
  EvictTo(max_size_);
}

size_t HeaderTable::Find(std::string_view name, std::string_view value, bool* value_matches) const {
  size_t name_index = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name != name) continue;
    if (entries_[i].value == value) {
      *value_matches = true;
      return i + 1;
    }
    if (name_index == 0) name_index = i + 1;
  }
  *value_matches = false;
  return name_index;
}

}  // namespace reedrpc::hpack
