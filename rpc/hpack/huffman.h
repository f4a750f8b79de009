// Huffman coding of string literals (RFC 7541 5.2).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace reedrpc::hpack {

size_t HuffmanEncodedLength(std::string_view text);
void HuffmanEncode(std::string_view text, std::string& out);

// Appends the decoded bytes to `out`. Fails when the input holds EOS, ends in
// padding longer than 7 bits, or in padding that is not all ones.
bool HuffmanDecode(std::span<const uint8_t> in, std::string& out);

// The same decoding fed in pieces, for a string that arrives split across
// frames. Feed() appends the symbols to `out`, or only counts them when `out`
// is null; it fails on EOS in the data. Finish() tells whether the string
// ended on valid padding.
class HuffmanStream {
 public:
  bool Feed(std::span<const uint8_t> in, std::string* out, size_t& decoded);
  bool Finish() const;

 private:
  uint16_t state_ = 0;
  bool on_boundary_ = true;
};

}  // namespace reedrpc::hpack
