// The schemas test's table from a message's full name to our generated class,
// written by gen_table.py from the descriptor set.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/byte_reader.h"

namespace reedrpc::schemas {

// Our decoding of `bytes` encoded again, or the text of the error.
struct Reencoded {
  std::optional<std::string> bytes;
  std::string error;
};

using ReencodeFn = Reencoded (*)(std::string_view bytes);

struct Entry {
  std::string_view full_name;
  ReencodeFn reencode;
};
// How test output shows an entry: by its message's name.
inline void PrintTo(const Entry& e, std::ostream* os) { *os << e.full_name; }

template <class T>
Reencoded Reencode(std::string_view bytes) {
  T m;
  if (auto error = m.DecodeFrom(AsBytes(bytes)))
    return {std::nullopt, "DecodeFrom: " + std::string(error->text())};
  std::string out;
  if (auto error = m.EncodeTo(out))
    return {std::nullopt, "EncodeTo: " + std::string(error->text())};
  return {std::move(out), ""};
}

// An entry whose class is not the one the descriptor names does not compile:
// the throw is not a constant expression.
template <class T>
consteval Entry Of(std::string_view full_name) {
  if (T::kFullName != full_name)
    throw "the generated class's kFullName is not the descriptor's full name";
  return {full_name, &Reencode<T>};
}

std::span<const Entry> Entries();

}  // namespace reedrpc::schemas
