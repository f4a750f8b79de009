// Call status: a gRPC status code and a description, and the error a call
// returns. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace reedrpc {

// The status codes numbered 0-16. The wire carries any 32-bit value, so a code
// is held as a plain number and these are just names for the known ones.
enum class Code : uint32_t {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", ... for 0-16; "Code(<decimal>)" for any other value.
std::string CodeName(uint32_t code);

class Status {
 public:
  Status() = default;
  Status(Code code, std::string description)
      : code_(static_cast<uint32_t>(code)), description_(std::move(description)) {}
  Status(uint32_t code, std::string description)
      : code_(code), description_(std::move(description)) {}

  bool ok() const { return code_ == 0; }
  uint32_t code() const { return code_; }
  bool Is(Code c) const { return code_ == static_cast<uint32_t>(c); }
  const std::string& description() const { return description_; }

  // "rpc error: code = <name> desc = <description>".
  std::string Text() const;

 private:
  uint32_t code_ = 0;
  std::string description_;
};

// How a wait under a call context ended.
enum class WaitOutcome { kReady, kDeadline, kCanceled };

// The system's fixed error texts, each made here alone, in the manner of
// Abseil's XxxError() factories and IsXxx() predicates. Callers and tests
// compare these texts byte for byte, so they change nowhere else.

// The end of input where none was due ("EOF"), and inside a unit that had
// begun, such as a message or a frame ("unexpected EOF").
inline constexpr std::string_view kEofText = "EOF";
inline constexpr std::string_view kUnexpectedEofText = "unexpected EOF";

// Canceled "grpc: the client connection is closing": the channel or its
// connection was closed before or while the call ran.
Status ClosingError();
// DeadlineExceeded "context deadline exceeded"; `during`, when given, follows
// after a space and says what the call was waiting for.
Status DeadlineError(std::string_view during = {});
// Canceled "context canceled", with `during` as for DeadlineError.
Status CanceledError(std::string_view during = {});
// The status of a wait that ended as `outcome`: OK when ready, else the
// deadline or cancel error, with `during` as above.
Status WaitStatus(WaitOutcome outcome, std::string_view during = {});
// Unavailable "the connection is draining": the peer's GOAWAY left the call
// above the streams it will still serve.
Status DrainingError();
// Internal "unexpected EOF": a stream ended inside a message.
Status UnexpectedEofError();
// A stream's frames found malformed: `description`, the HTTP/2 layer's own
// words for the fault, or "received invalid frame" when it gives none.
Status InvalidFrameError(uint32_t code = static_cast<uint32_t>(Code::kInternal),
                         std::string description = {});
// Internal "header list size to send violates the maximum size (<max> bytes)
// set by server".
Status HeaderListTooLargeError(uint64_t max);

bool IsClosing(const Status& s);
bool IsDeadlineExceeded(const Status& s);
bool IsCanceled(const Status& s);

// The error a fallible operation returns. Almost every error carries a
// Status; a few (the plain "EOF" of a call that ended without a message) are a
// text alone.
class Error {
 public:
  explicit Error(Status status) : text_(status.Text()), status_(std::move(status)) {}
  static Error Plain(std::string text) { return Error(std::move(text)); }

  const std::string& text() const { return text_; }
  const std::optional<Status>& status() const { return status_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
  std::optional<Status> status_;
};

}  // namespace reedrpc
