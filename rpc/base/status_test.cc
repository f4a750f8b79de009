/*
 * Checks the status codes' names, the exact error texts and the predicates that sort errors, using
 * plain values with no connection or thread. The larger sets are tables of inputs and expected
 * results, run through one loop each. Texts are spelled out here rather than taken from the
 * constants, so a changed word in the implementation fails a test.
 */
#include "rpc/base/status.h"

#include <gtest/gtest.h>

namespace reedrpc {
namespace {

// Covers both sides of the table's end, 16 and 17, and the largest 32-bit value, which must print
// as unsigned and not as -1.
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
    // The rows share one expectation line, so the trace tells which code failed.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CodeName(c.code), c.name);
  }
}

// Covers an empty description, which leaves the space after "desc =" in place, and one with a
// newline, which is not escaped.
TEST(StatusTest, TextPutsNameThenDescriptionUnchanged) {
  EXPECT_EQ(Status(Code::kNotFound, "game over").Text(),
            "rpc error: code = NotFound desc = game over");
  EXPECT_EQ(Status(Code::kUnknown, "").Text(), "rpc error: code = Unknown desc = ");
  // The unsigned literal picks the constructor that takes a raw number, as 20 has no enumerator.
  EXPECT_EQ(Status(20u, "x\ny").Text(), "rpc error: code = Code(20) desc = x\ny");
}

// Each factory is checked for code and description apart, with and without the optional words. The
// kReady row passes `during` as well, to show that it is ignored when the wait succeeded.
TEST(StatusTest, FactoriesMakeTheFixedTexts) {
  const struct {
    Status status;
    uint32_t code;
    const char* description;
  } kCases[] = {
      {ClosingError(), 1, "grpc: the client connection is closing"},
      {DeadlineError(), 4, "context deadline exceeded"},
      {DeadlineError("while waiting"), 4, "context deadline exceeded while waiting"},
      {CanceledError(), 1, "context canceled"},
      {CanceledError("while waiting"), 1, "context canceled while waiting"},
      {WaitStatus(WaitOutcome::kReady, "while waiting"), 0, ""},
      {WaitStatus(WaitOutcome::kDeadline), 4, "context deadline exceeded"},
      {WaitStatus(WaitOutcome::kCanceled, "while waiting"), 1, "context canceled while waiting"},
      {DrainingError(), 14, "the connection is draining"},
      {UnexpectedEofError(), 13, "unexpected EOF"},
      {InvalidFrameError(), 13, "received invalid frame"},
      {InvalidFrameError(7, "bad field"), 7, "bad field"},
      {HeaderListTooLargeError(100), 13,
       "header list size to send violates the maximum size (100 bytes) set by server"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.description(), c.description);
  }
}

// Closing is a special case of cancelled: both predicates hold for ClosingError(), but a plain
// cancel is not a closing.
TEST(StatusTest, PredicatesTellTheFactoriesApart) {
  EXPECT_TRUE(IsClosing(ClosingError()));
  EXPECT_TRUE(IsCanceled(ClosingError()));
  EXPECT_FALSE(IsClosing(CanceledError()));
  // The right text under another code must not match, so this fails if IsClosing() compares the
  // description alone.
  EXPECT_FALSE(IsClosing(Status(Code::kUnavailable, "grpc: the client connection is closing")));
  EXPECT_TRUE(IsCanceled(CanceledError()));
  EXPECT_FALSE(IsCanceled(DeadlineError()));
  EXPECT_TRUE(IsDeadlineExceeded(DeadlineError("while waiting")));
  // A default status is OK, with code 0.
  EXPECT_FALSE(IsDeadlineExceeded(Status()));
}

// The two ways to make an Error: from a Status, which is kept and rendered into the text, and from
// a text alone, which leaves status() empty.
TEST(ErrorTest, StatusErrorAndPlainError) {
  Error e(Status(Code::kUnavailable, "down"));
  // ASSERT stops the test here, as the next line dereferences the optional.
  ASSERT_TRUE(e.status().has_value());
  EXPECT_EQ(e.status()->code(), 14u);
  EXPECT_EQ(e.text(), "rpc error: code = Unavailable desc = down");
  Error eof = Error::Plain("EOF");
  EXPECT_FALSE(eof.status().has_value());
  EXPECT_EQ(eof.text(), "EOF");
}

}  // namespace
}  // namespace reedrpc
