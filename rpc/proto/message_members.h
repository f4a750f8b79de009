// The members a generated message class holds beside plain values: Box for a
// message-typed field, and CachedSize for the size its last size pass found.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace reedrpc::proto {

// A message-typed field: absent or one owned message. Copies are deep, so
// messages stay plain values; the pointee may be of an incomplete type where
// the field is declared, which lets a message hold itself.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T* get() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  // The message, made empty first if the field was absent.
  T& Mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The encoded size of a message as its last size pass found it, so that
// the writing pass that follows need not add it up again. Copies start
// empty; relaxed atomics keep two threads that encode one message at once
// (each finds the same sizes) free of a data race.
class CachedSize {
 public:
  CachedSize() = default;
  CachedSize(const CachedSize&) noexcept {}
  CachedSize& operator=(const CachedSize&) noexcept { return *this; }
  size_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(size_t n) const { v_.store(n, std::memory_order_relaxed); }

 private:
  mutable std::atomic<size_t> v_{0};
};

}  // namespace reedrpc::proto
