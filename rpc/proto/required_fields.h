// The check of proto2's required fields, through every message a message
// holds. Messages of proto3 files, and those whose closure declares no
// required field, carry no check and cost nothing here.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "rpc/proto/message_members.h"
#include "rpc/proto/wire.h"

namespace reedrpc::proto {
namespace codec {

// ---- Required fields (proto2) ---------------------------------------------------
// A message whose closure holds required fields has MissingRequired(): the
// full name of the first required field not set in it or in any message it
// holds, or nullptr. Other messages carry no check and cost nothing here.

template <class M>
concept ChecksRequired = requires(const M& m) {
  { m.MissingRequired() } -> std::same_as<const char*>;
};

template <class T>
const char* MissingIn(const T& v);
template <class M>
const char* MissingIn(const Box<M>& v);
template <class T>
const char* MissingIn(const std::vector<T>& v);
template <class K, class V>
const char* MissingIn(const std::map<K, V>& v);
template <class... T>
const char* MissingIn(const std::variant<T...>& v);

// What a field holds: a message, or messages in a Box, list, map or oneof.
template <class T>
const char* MissingIn(const T& v) {
  if constexpr (ChecksRequired<T>) {
    return v.MissingRequired();
  } else {
    return nullptr;
  }
}
template <class M>
const char* MissingIn(const Box<M>& v) {
  return v ? MissingIn(*v) : nullptr;
}
template <class T>
const char* MissingIn(const std::vector<T>& v) {
  for (const T& e : v) {
    if (const char* missing = MissingIn(e)) return missing;
  }
  return nullptr;
}
template <class K, class V>
const char* MissingIn(const std::map<K, V>& v) {
  for (const auto& e : v) {
    if (const char* missing = MissingIn(e.second)) return missing;
  }
  return nullptr;
}
template <class... T>
const char* MissingIn(const std::variant<T...>& v) {
  return std::visit([](const auto& e) { return MissingIn(e); }, v);
}

template <class M>
std::optional<ProtoError> CheckRequired(const M& m) {
  if constexpr (ChecksRequired<M>) {
    if (const char* missing = m.MissingRequired()) return ProtoError::RequiredField(missing);
  }
  return std::nullopt;
}

}  // namespace codec
}  // namespace reedrpc::proto
