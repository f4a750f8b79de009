/*
 * Runs CheckResponseHeaders over literal header lists. The first test takes lists that must yield
 * nullopt. The second walks a table pairing a malformed list with the exact text expected, so
 * rewording a description breaks its case.
 */
#include "rpc/http2/header_checks.h"

#include <gtest/gtest.h>

namespace reedrpc::http2 {
namespace {

using hpack::HeaderList;

TEST(HeaderChecksTest, WellFormedResponseLists) {
  EXPECT_FALSE(CheckResponseHeaders({{":status", "200"}, {"content-type", "application/grpc"}}));
  // Neither a missing ":status" nor an empty value makes a list malformed.
  EXPECT_FALSE(CheckResponseHeaders({{"grpc-status", "0"}, {"grpc-message", ""}}));
  // The last name holds every punctuation mark an HTTP token allows, plus a digit.
  EXPECT_FALSE(
      CheckResponseHeaders({{"x-bin", "AAEC"}, {"te", "trailers"}, {"a!#$%&'*+-.^_`|~9", "v"}}));
  EXPECT_FALSE(CheckResponseHeaders({}));
}

TEST(HeaderChecksTest, MalformedResponseLists) {
  const struct {
    const char* what;
    // The NUL case gives its value an explicit length of 3: a bare literal would end at the NUL
    // and leave a well-formed "a".
    HeaderList list;
    const char* description;
  } kCases[] = {
      {"upper case name", {{"Content-Type", "x"}}, "invalid header field name \"Content-Type\""},
      {"space in name", {{"a b", "x"}}, "invalid header field name \"a b\""},
      {"empty name", {{"", "x"}}, "invalid header field name \"\""},
      {"connection field",
       {{"connection", "close"}},
       "connection-specific header field \"connection\""},
      {"transfer-encoding",
       {{"transfer-encoding", "chunked"}},
       "connection-specific header field \"transfer-encoding\""},
      {"te not trailers", {{"te", "gzip"}}, "invalid value of header field \"te\""},
      {"pseudo after regular",
       {{"x", "1"}, {":status", "200"}},
       "pseudo header field \":status\" after regular fields"},
      {"request pseudo", {{":path", "/"}}, "invalid pseudo header field \":path\" in a response"},
      {"unknown pseudo", {{":foo", "1"}}, "invalid pseudo header field \":foo\" in a response"},
      {"repeated status",
       {{":status", "200"}, {":status", "200"}},
       "duplicate pseudo header field \":status\""},
      {"NUL in value", {{"x", std::string("a\0b", 3)}}, "invalid header field value for \"x\""},
      {"LF in value", {{"x", "a\nb"}}, "invalid header field value for \"x\""},
  };
  for (const auto& c : kCases) {
    // All cases share the assertions below, so a failure needs the case's label to be traced.
    SCOPED_TRACE(c.what);
    auto r = CheckResponseHeaders(c.list);
    // Leaves the test before an empty optional is dereferenced; later cases then do not run.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.description);
  }
}

}  // namespace
}  // namespace reedrpc::http2
