#include "rpc/hpack/huffman.h"

#include <array>

#include "rpc/hpack/tables.h"

namespace reedrpc::hpack {
namespace {

// The code as a binary tree walked 4 bits at a time: for each state (a node of
// the tree) and each nibble, the next state, up to one symbol emitted on the
// way, and whether the walk may stop there (only ones since the last symbol,
// at most 7 bits).
struct Step {
  uint16_t next;
  uint16_t symbol;  // valid when flags & kEmit
  uint8_t flags;
};
constexpr uint8_t kEmit = 1, kFail = 2;

struct Tree {
  // Node i's children are child[i][0/1]; a leaf is stored as 0x8000 | symbol.
  std::array<std::array<uint16_t, 2>, 512> child{};
  int nodes = 1;
};

struct DecodeTable {
  std::array<std::array<Step, 16>, 256> steps{};
  std::array<bool, 256> accept_at{};  // a walk ending at this state is valid padding
};

Tree BuildTree() {
  Tree t;
  for (int sym = 0; sym <= kEos; ++sym) {
    const HuffmanCode& c = HuffmanCodeFor(sym);
    int node = 0;
    for (int i = c.length - 1; i >= 0; --i) {
      int bit = (c.bits >> i) & 1;
      if (i == 0) {
        t.child[node][bit] = static_cast<uint16_t>(0x8000 | sym);
      } else {
        if (t.child[node][bit] == 0) t.child[node][bit] = static_cast<uint16_t>(t.nodes++);
        node = t.child[node][bit];
      }
    }
  }
  return t;
}

DecodeTable BuildDecodeTable() {
  Tree t = BuildTree();
  DecodeTable d;
  // Depth and "all ones so far" of each internal node: the path from the root
  // of the all-ones branch is the only valid padding, up to 7 bits deep.
  std::array<int, 512> depth{};
  std::array<bool, 512> all_ones{};
  all_ones[0] = true;
  for (int n = 0; n < t.nodes; ++n) {
    for (int bit = 0; bit < 2; ++bit) {
      uint16_t c = t.child[n][bit];
      if (c & 0x8000) continue;
      depth[c] = depth[n] + 1;
      all_ones[c] = all_ones[n] && bit == 1;
    }
  }
  for (int n = 0; n < t.nodes; ++n) {
    d.accept_at[n] = all_ones[n] && depth[n] <= 7;
    for (int nibble = 0; nibble < 16; ++nibble) {
      Step s{};
      int node = n;
      for (int i = 3; i >= 0; --i) {
        uint16_t c = t.child[node][(nibble >> i) & 1];
        if (c & 0x8000) {
          int sym = c & 0x7fff;
          if (sym == kEos || (s.flags & kEmit)) {
            // EOS in the data, or two symbols in one nibble (codes are at
            // least 5 bits, so the latter never happens).
            s.flags = kFail;
            break;
          }
          s.symbol = static_cast<uint16_t>(sym);
          s.flags |= kEmit;
          node = 0;
        } else {
          node = c;
        }
      }
      s.next = static_cast<uint16_t>(node);
      d.steps[n][nibble] = s;
    }
  }
  return d;
}

const DecodeTable& Table() {
  static const DecodeTable table = BuildDecodeTable();
  return table;
}

}  // namespace

size_t HuffmanEncodedLength(std::string_view text) {
  uint64_t bits = 0;
  for (unsigned char c : text) bits += HuffmanCodeFor(c).length;
  return static_cast<size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view text, std::string& out) {
  size_t at = out.size();
  out.resize(at + HuffmanEncodedLength(text));
  char* to = out.data() + at;
  uint64_t acc = 0;
  int pending = 0;
  for (unsigned char c : text) {
    const HuffmanCode& code = HuffmanCodeFor(c);
    acc = (acc << code.length) | code.bits;
    pending += code.length;
    while (pending >= 8) {
      pending -= 8;
      *to++ = static_cast<char>(acc >> pending);
    }
    acc &= (uint64_t{1} << pending) - 1;
  }
  if (pending > 0) {
    // Pad with the most significant bits of EOS (all ones).
    *to = static_cast<char>((acc << (8 - pending)) | (0xff >> pending));
  }
}

bool HuffmanStream::Feed(std::span<const uint8_t> in, std::string* out, size_t& decoded) {
  const DecodeTable& t = Table();
  for (uint8_t byte : in) {
    for (int half = 0; half < 2; ++half) {
      const Step& s = t.steps[state_][half == 0 ? byte >> 4 : byte & 0x0f];
      if (s.flags & kFail) return false;
      if (s.flags & kEmit) {
        ++decoded;
        if (out) out->push_back(static_cast<char>(s.symbol));
      }
      state_ = s.next;
    }
    on_boundary_ = state_ == 0;
  }
  return true;
}

bool HuffmanStream::Finish() const { return on_boundary_ || Table().accept_at[state_]; }

bool HuffmanDecode(std::span<const uint8_t> in, std::string& out) {
  HuffmanStream stream;
  size_t decoded = 0;
  return stream.Feed(in, &out, decoded) && stream.Finish();
}

}  // namespace reedrpc::hpack
