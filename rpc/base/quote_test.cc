#include "rpc/base/quote.h"

#include <gtest/gtest.h>

namespace reedrpc {
namespace {

TEST(QuoteTest, EscapesQuotesBackslashesAndUnprintables) {
  const struct {
    std::string in;
    const char* out;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable non-ASCII kept
      {"\xff\xfe", "\"\\xff\\xfe\""},           // not UTF-8: byte escapes
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate is not UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace reedrpc
