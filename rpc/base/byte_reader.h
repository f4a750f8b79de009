// ByteReader: a bounded cursor over bytes received from outside. Every read
// checks what remains and reports failure instead of reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace reedrpc {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  size_t position() const { return pos_; }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  bool ReadByte(uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool ReadUint16(uint16_t& out) { return ReadBigEndian(2, out); }
  bool ReadUint24(uint32_t& out) { return ReadBigEndian(3, out); }
  bool ReadUint32(uint32_t& out) { return ReadBigEndian(4, out); }
  bool ReadBytes(size_t n, std::span<const uint8_t>& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // A base-128 varint of at most 10 bytes whose tenth byte is 00 or 01.
  // Forms longer than needed are accepted.
  bool ReadVarint(uint64_t& out) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      uint8_t b;
      if (!ReadByte(b)) return false;
      if (i == 9 && b > 1) return false;
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return false;
  }

 private:
  template <class T>
  bool ReadBigEndian(size_t n, T& out) {
    if (remaining() < n) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += n;
    out = v;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace reedrpc
