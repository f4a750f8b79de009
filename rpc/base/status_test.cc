#include "rpc/base/status.h"

#include <gtest/gtest.h>

namespace reedrpc {
namespace {

TEST(CodeNameTest, NamesEveryDefinedCodeAndNumbersTheRest) {
  const struct {
    uint32_t code;
    const char* name;
  } kCases[] = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {20, "Code(20)"},
      {4294967295u, "Code(4294967295)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CodeName(c.code), c.name);
  }
}

TEST(StatusTest, TextPutsNameThenDescriptionUnchanged) {
  EXPECT_EQ(Status(Code::kNotFound, "game over").Text(),
            "rpc error: code = NotFound desc = game over");
  EXPECT_EQ(Status(Code::kUnknown, "").Text(), "rpc error: code = Unknown desc = ");
  EXPECT_EQ(Status(20u, "x\ny").Text(), "rpc error: code = Code(20) desc = x\ny");
}

TEST(ErrorTest, StatusErrorAndPlainError) {
  Error e(Status(Code::kUnavailable, "down"));
  ASSERT_TRUE(e.status().has_value());
  EXPECT_EQ(e.status()->code(), 14u);
  EXPECT_EQ(e.text(), "rpc error: code = Unavailable desc = down");
  Error eof = Error::Plain("EOF");
  EXPECT_FALSE(eof.status().has_value());
  EXPECT_EQ(eof.text(), "EOF");
}

}  // namespace
}  // namespace reedrpc
