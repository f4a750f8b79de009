#pragma once

#include <string>
#include <vector>

namespace reedrpc::hpack {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};
using HeaderList = std::vector<HeaderField>;

// The size that RFC 7541 4.1 and RFC 9113 6.5.2 count for a field.
inline size_t FieldSize(size_t name_len, size_t value_len) { return name_len + value_len + 32; }

}  // namespace reedrpc::hpack
