// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "rpc/base/status.h"

namespace reedrpc {

template <class T>
class [[nodiscard]] Result {
 public:
  // The constructors from T and from Error are implicit, so a function returning Result<T> can
  // return either one directly. The index names the alternative to fill.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Dropped when T is Status, where it would have the same signature as the value constructor; a
  // Status is then the value, and a failure must be passed as an Error.
  Result(Status status) requires(!std::is_same_v<T, Status>)
      : v_(std::in_place_index<1>, Error(std::move(status))) {
    // An OK status is no failure. status() is set here, since the Error was built from a Status.
    assert(!std::get<1>(v_).status()->ok());
  }

  bool ok() const { return v_.index() == 0; }
  // Check ok() first: std::get throws std::bad_variant_access when the other alternative is held,
  // here and in error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace reedrpc
