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

TEST(QuoteTest, PrintableIsByUnicodeCategory) {
  const struct {
    std::string in;
    const char* out;
  } kCases[] = {
      // Graphic: letters, marks, numbers, punctuation, symbols; and the space.
      {"A z", "\"A z\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},                  // U+00E9 Ll
      {"e\xcc\x81", "\"e\xcc\x81\""},                // U+0301 Mn
      {"\xd9\xa3", "\"\xd9\xa3\""},                  // U+0663 Nd
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},          // U+2014 Pd
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // U+20AC Sc
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 So
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},          // U+4E2D, inside a First/Last range
      // Not graphic: separators, format, private use, unassigned, controls.
      {"\xc2\xa0", "\"\\u00a0\""},              // U+00A0 Zs
      {"\xe3\x80\x80", "\"\\u3000\""},          // U+3000 Zs
      {"\xe2\x80\xa8", "\"\\u2028\""},          // U+2028 Zl
      {"\xe2\x80\x8b", "\"\\u200b\""},          // U+200B Cf
      {"\xe2\x80\xae", "\"\\u202e\""},          // U+202E Cf, right-to-left override
      {"\xc2\xad", "\"\\u00ad\""},              // U+00AD Cf
      {"\xef\xbb\xbf", "\"\\ufeff\""},          // U+FEFF Cf
      {"\xee\x80\x80", "\"\\ue000\""},          // U+E000 Co
      {"\xef\xbf\xbf", "\"\\uffff\""},          // U+FFFF Cn
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // U+E0001 Cf
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},  // U+10FFFF Cn
      {"\xf0\x9f\xbf\xbf", "\"\\U0001ffff\""},  // U+1FFFF Cn
      {"\xc2\x80", "\"\\u0080\""},              // U+0080 Cc
      // The letter escapes, and \xNN for the other ASCII controls.
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"\x01\x1f", "\"\\x01\\x1f\""},
      // Invalid UTF-8: every byte of it escaped, decoding goes on after it.
      {"\x80", "\"\\x80\""},  // lone continuation byte
      {"a\xbf"
       "b",
       "\"a\\xbfb\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong "/"
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},           // overlong, three bytes
      {"\xf0\x80\x80\xaf", "\"\\xf0\\x80\\x80\\xaf\""},  // overlong, four bytes
      {"\xed\xbf\xbf", "\"\\xed\\xbf\\xbf\""},           // low surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},                  // cut short
      {"\xe2\x82\xc3\xa9", "\"\\xe2\\x82\xc3\xa9\""},  // cut short, then a letter
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace reedrpc
