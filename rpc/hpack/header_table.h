// The dynamic table of RFC 7541 section 2.3.2 with its size accounting and
// eviction (section 4). Index 1 is the newest entry.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/hpack/header_field.h"

namespace reedrpc::hpack {

class HeaderTable {
 public:
  explicit HeaderTable(size_t max_size) : max_size_(max_size) {}

  size_t size() const { return size_; }
  size_t max_size() const { return max_size_; }
  size_t count() const { return entries_.size(); }
  // Entries ever added. The table holds the last of them, as many as make
  // size() bytes (each counts at least 32), so the two name its contents.
  uint64_t added() const { return added_; }
  const HeaderField& Get(size_t index) const { return entries_[index - 1].field; }

  // Adds an entry, evicting the oldest ones first; an entry larger than the
  // whole table empties it and is not added (section 4.4).
  void Add(std::string name, std::string value);
  void SetMaxSize(size_t max_size);
  // What adding an entry larger than the whole table does: empties it.
  void Clear() { EvictTo(0); }

  // Index of the newest entry equal to (name, value), else of the newest
  // with the name only; 0 when there is none. The first search builds the
  // table's index, so a table that is never searched (a decoder's) keeps
  // none.
  size_t Find(std::string_view name, std::string_view value, bool* value_matches);

 private:
  // The index: entries are numbered as they are added, from 1 (0: none).
  // Each bucket holds the number of its newest entry, and each entry the
  // number of the next older one in its buckets: a chain, newest first, of
  // every entry whose name (or name and value) hashes there. Eviction takes
  // the oldest entries, the last of every chain, so it unlinks nothing: a
  // walk stops at the first number no longer in the table.
  struct Entry {
    HeaderField field;
    uint64_t older_same_name;
    uint64_t older_same_field;
  };
  // 4,096 bytes hold at most 128 entries of 32 bytes or more.
  static constexpr size_t kBuckets = 128;
  static size_t NameHash(std::string_view name);
  static size_t FieldHash(size_t name_hash, std::string_view value);
  bool Live(uint64_t number) const { return number + entries_.size() > added_; }
  const Entry& At(uint64_t number) const { return entries_[added_ - number]; }
  // Puts entries_[position] at the head of its two chains.
  void Link(size_t position);
  void EvictTo(size_t limit);

  std::deque<Entry> entries_;
  size_t size_ = 0;
  size_t max_size_;
  uint64_t added_ = 0;  // the number of the newest entry
  // The name buckets, then the field buckets; empty until the first Find.
  std::vector<uint64_t> heads_;
};

}  // namespace reedrpc::hpack
