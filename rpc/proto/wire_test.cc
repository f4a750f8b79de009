/*
 * Runs the wire-format helpers over literal byte strings and compares the verdict, and where there
 * is one the decoded value or error text, with what is expected. Varints and keys are read through
 * a ByteReader built on each row's bytes, while the group limit is reached through
 * DecodeStringFields. The tests share only the Hex helper and keep no state between them, so their
 * order does not matter.
 */
#include "rpc/proto/wire.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace reedrpc::proto {
namespace {

// The loop variable is unsigned char so that bytes from 80 up give an index of 0 to 15 after the
// shift, not a negative one.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Utf8Test, Boundaries) {
  const struct {
    std::string text;
    bool valid;
  } kCases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7f", true},
      {"\x80", false},
      {"\xc0\x80", false},  // overlong
      {"\xc1\xbf", false},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\x9f\xbf", false},  // overlong
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},
      {"\xed\xa0\x80", false},  // surrogate
      {"\xef\xbf\xbf", true},
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xe2\x82", false},      // truncated
      {"\xf0\x90\x80", false},  // truncated
      {"\xc3", false},          // truncated at the end
      {"\xe2\x28\xa1", false},  // bad continuation
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Hex(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    // The same inside runs of ASCII, at every place in an eight-byte word
    // and across words, and cut short by the end of the text.
    for (size_t before = 0; before < 17; ++before) {
      SCOPED_TRACE(before);
      std::string padded = std::string(before, 'a') + c.text;
      EXPECT_EQ(IsValidUtf8(padded), c.valid);
      // The trailing ASCII puts a letter where a cut-short sequence needs a continuation byte: C3
      // becomes C3 62, which must still fail.
      EXPECT_EQ(IsValidUtf8(padded + std::string(before, 'b')), c.valid);
    }
  }
}

// Nine bytes carry 63 bits, so the tenth can add only bit 63: ending in 01 gives 2^64-1, while 02
// would need bit 64.
TEST(VarintTest, LimitsOfTheTenByteForm) {
  const struct {
    std::string bytes;
    bool ok;
    uint64_t value;
  } kCases[] = {
      {"\x00"s, true, 0},
      {"\x83\x00"s, true, 3},  // longer than needed
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", true, ~uint64_t{0}},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", false, 0},      // tenth byte above 01
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", false, 0},  // eleven bytes
      {"\x80", false, 0},                                          // runs out
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Hex(c.bytes));
    ByteReader in(AsBytes(c.bytes));
    uint64_t v = 0;
    EXPECT_EQ(in.ReadVarint(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(KeyTest, RefusesFieldZeroAndKeysOf32BitsOrMore) {
  const struct {
    // The lone zero byte needs the s suffix: a plain literal would end at the NUL and test empty
    // input instead of field 0.
    std::string bytes;
    bool ok;
  } kCases[] = {
      {"\x08", true},
      {"\x07", false},  // field 0
      {"\x00"s, false},
      {"\xf8\xff\xff\xff\x0f", true},   // field 2^29-1
      {"\x80\x80\x80\x80\x10", false},  // 2^32
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Hex(c.bytes));
    ByteReader in(AsBytes(c.bytes));
    Key k;
    EXPECT_EQ(ReadKey(in, k), c.ok);
  }
}

TEST(GroupTest, NestingLimitIsTenThousandBelowTheOuterGroup) {
  // Field 3 groups: start key 1B, end key 1C.
  auto nested = [](int extra_levels) {
    // All start keys come first, then as many end keys: two extra levels give 1B 1B 1B 1C 1C 1C.
    std::string s(1 + extra_levels, '\x1b');
    s += std::string(1 + extra_levels, '\x1c');
    return s;
  };
  for (auto [levels, ok] : {std::pair{0, true}, {9999, true}, {10000, true}, {10001, false}}) {
    SCOPED_TRACE(levels);
    std::string bytes = nested(levels);
    std::string f1;
    // Only field 1 is declared, so the field 3 group counts as unknown and must come back byte for
    // byte, its end keys included.
    std::string* fields[] = {&f1};
    std::string unknown;
    auto err = DecodeStringFields(AsBytes(bytes), fields, unknown);
    EXPECT_EQ(!err.has_value(), ok);
    if (ok) {
      EXPECT_EQ(unknown, bytes);
    }
  }
}

TEST(ProtoErrorTest, Texts) {
  EXPECT_EQ(ProtoError::InvalidUtf8().text(), "string field contains invalid UTF-8");
  EXPECT_EQ(ProtoError::WireFormat().text(), "proto: cannot parse invalid wire-format data");
  ProtoError missing = ProtoError::RequiredField("a.B.c");
  EXPECT_EQ(missing.kind(), ProtoError::Kind::kRequiredField);
  EXPECT_EQ(missing.text(), "proto: required field \"a.B.c\" not set");
  // The error keeps only a view of the name, so this string has to outlive the comparison.
  std::string same = "a.B.c";  // compared by text, not by address
  EXPECT_EQ(missing, ProtoError::RequiredField(same));
  EXPECT_FALSE(missing == ProtoError::RequiredField("a.B.d"));
}

}  // namespace
}  // namespace reedrpc::proto
