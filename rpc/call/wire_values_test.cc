/*
 * Checks the text forms of call values at the edges where their rules change: unit switches,
 * cut-off escapes, padding and the ends of the 32-bit range. The first three tests run tables of
 * rows, with SCOPED_TRACE naming the row that fails; the rest assert single values. Request size
 * limits, from the message framer, are covered here too.
 */
#include "rpc/call/wire_values.h"

#include <gtest/gtest.h>

#include "rpc/call/message_framer.h"

namespace reedrpc::call {
namespace {

// Rounding up comes before the eight-digit check, so it can push a value into the next unit:
// 99999999001 ns rounds to 100000000 us, one too many, and becomes 100000m.
TEST(TimeoutTest, FirstUnitThatFitsEightDigitsRoundedUp) {
  const struct {
    int64_t nanos;
    const char* want;
  } kCases[] = {
      {1, "1n"},
      {99999999, "99999999n"},
      {100000000, "100000u"},
      {100000001, "100001u"},
      {2999870000, "2999870u"},
      {2999870001, "2999871u"},
      {3000000000, "3000000u"},
      {99999999000, "99999999u"},
      {99999999001, "100000m"},
      {int64_t{7200} * 1000000000, "7200000m"},
      {int64_t{99999999} * 1000000000 + 1, "1666667M"},
      {int64_t{99999999} * 60 * 1000000000 + 1, "1666667H"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(EncodeTimeout(c.nanos), c.want);
  }
}

// In "%%41" the first "%" is kept because "%4" is not two hex digits, and decoding resumes at the
// very next character, giving "%A".
TEST(GrpcMessageTest, PercentDecoding) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"%41", "A"},     {"%%41", "%A"},   {"%zz", "%zz"},
      {"ab%4", "ab%4"}, {"%", "%"},       {"game%20over", "game over"},
      {"%4a%4A", "JJ"}, {"100%", "100%"}, {"%e2%82%ac", "\xe2\x82\xac"},
      {"%ff", "\xff"},  // not checked for UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeGrpcMessage(c.in), c.want);
  }
}

// "QQ=" has length 3, so nothing is stripped and the "=" at byte 2 is the error; "Q===" loses only
// two "=", which leaves one at byte 1.
TEST(BinaryHeaderTest, PaddedWhenMultipleOfFourOtherwiseRaw) {
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } kCases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QQ", true, "A"},
      {"QUI", true, "AB"},
      {"QQ=", false, "illegal base64 data at input byte 2"},
      {"Q", false, "illegal base64 data at input byte 1"},
      {"Q===", false, "illegal base64 data at input byte 1"},
      {"QQ=A", false, "illegal base64 data at input byte 2"},
      {"ab$d", false, "illegal base64 data at input byte 2"},
      {"a-_b", false, "illegal base64 data at input byte 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeBinaryHeader(c.in);
    // Must stop the test on a mismatch, since the next line picks value() or error() by the
    // expected outcome.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? r.value() : r.error().text(), c.out);
  }
}

TEST(ParseInt32Test, SignedDecimalThatFits) {
  EXPECT_EQ(std::get<0>(ParseInt32("0")), 0);
  EXPECT_EQ(std::get<0>(ParseInt32("-1")), -1);
  EXPECT_EQ(std::get<0>(ParseInt32("+7")), 7);
  EXPECT_EQ(std::get<0>(ParseInt32("2147483647")), 2147483647);
  EXPECT_EQ(std::get<0>(ParseInt32("-2147483648")), -2147483647 - 1);
  EXPECT_EQ(std::get<1>(ParseInt32("2147483648")), "parsing \"2147483648\": value out of range");
  EXPECT_EQ(std::get<1>(ParseInt32("")), "parsing \"\": invalid syntax");
  EXPECT_EQ(std::get<1>(ParseInt32("1x")), "parsing \"1x\": invalid syntax");
  // Once the sign is removed no digits remain, which counts as a syntax error, not zero.
  EXPECT_EQ(std::get<1>(ParseInt32("-")), "parsing \"-\": invalid syntax");
  EXPECT_EQ(std::get<1>(ParseInt32(" 1")), "parsing \" 1\": invalid syntax");
}

TEST(RequestSizeTest, Limits) {
  EXPECT_FALSE(CheckRequestSize(2147483647).has_value());
  auto over = CheckRequestSize(2147483648u);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->code(), 8u);
  EXPECT_EQ(over->description(),
            "trying to send message larger than max (2147483648 vs. 2147483647)");
  // A size of 2^32 no longer fits gRPC's four-byte length prefix, and a different text is expected
  // for it.
  auto huge = CheckRequestSize(uint64_t{1} << 32);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->description(), "grpc: message too large (4294967296 bytes)");
}

}  // namespace
}  // namespace reedrpc::call
