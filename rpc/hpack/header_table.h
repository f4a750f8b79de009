// The dynamic table of RFC 7541 section 2.3.2 with its size accounting and
// eviction (section 4). Index 1 is the newest entry.
#pragma once

#include <deque>
#include <string>

#include "rpc/hpack/header_field.h"

namespace reedrpc::hpack {

class HeaderTable {
 public:
  explicit HeaderTable(size_t max_size) : max_size_(max_size) {}

  size_t size() const { return size_; }
  size_t max_size() const { return max_size_; }
  size_t count() const { return entries_.size(); }
  const HeaderField& Get(size_t index) const { return entries_[index - 1]; }

  // Adds an entry, evicting the oldest ones first; an entry larger than the
  // whole table empties it and is not added (section 4.4).
  void Add(std::string name, std::string value);
  void SetMaxSize(size_t max_size);
  // What adding an entry larger than the whole table does: empties it.
  void Clear() { EvictTo(0); }

  // Index of an entry equal to (name, value), or of one with the name only;
  // 0 when there is none.
  size_t Find(std::string_view name, std::string_view value, bool* value_matches) const;

 private:
  void EvictTo(size_t limit);

  std::deque<HeaderField> entries_;
  size_t size_ = 0;
  size_t max_size_;
};

}  // namespace reedrpc::hpack
