// The names of the status codes, and a status's text.
#include "rpc/base/status.h"

#include <array>
#include <string_view>

namespace reedrpc {

std::string CodeName(uint32_t code) {
  // The code is the index, so the order must follow the numbers of Code: 5 gives "NotFound", while
  // 17, the array's size, falls through to "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < kNames.size()) return std::string(kNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

// The description goes in as it is, without quoting or escaping, so a newline in it stays a
// newline.
std::string Status::Text() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + description_;
}

namespace {

// Shared by ClosingError() and IsClosing(), so that the text made and the text compared cannot
// drift apart.
constexpr std::string_view kClosingText = "grpc: the client connection is closing";
constexpr std::string_view kDeadlineText = "context deadline exceeded";
constexpr std::string_view kCanceledText = "context canceled";

// Adds the separating space only when there is something to follow it: "context canceled" and
// "while waiting" give "context canceled while waiting", and an empty `during` leaves the text
// unchanged.
std::string During(std::string_view text, std::string_view during) {
  std::string out(text);
  if (!during.empty()) out.append(" ").append(during);
  return out;
}

}  // namespace

Status ClosingError() { return Status(Code::kCanceled, std::string(kClosingText)); }

Status DeadlineError(std::string_view during) {
  return Status(Code::kDeadlineExceeded, During(kDeadlineText, during));
}

Status CanceledError(std::string_view during) {
  return Status(Code::kCanceled, During(kCanceledText, during));
}

Status WaitStatus(WaitOutcome outcome, std::string_view during) {
  switch (outcome) {
    case WaitOutcome::kReady:
      return Status();
    case WaitOutcome::kDeadline:
      return DeadlineError(during);
    case WaitOutcome::kCanceled:
      return CanceledError(during);
  }
  // The three enumerators return above; this covers a value outside them, which the enum type can
  // still hold.
  return Status();
}

Status DrainingError() { return Status(Code::kUnavailable, "the connection is draining"); }

Status UnexpectedEofError() { return Status(Code::kInternal, std::string(kUnexpectedEofText)); }

// Only an empty description is replaced; the code is kept as given, even when it is not one of the
// named ones.
Status InvalidFrameError(uint32_t code, std::string description) {
  if (description.empty()) description = "received invalid frame";
  return Status(code, std::move(description));
}

Status HeaderListTooLargeError(uint64_t max) {
  return Status(Code::kInternal, "header list size to send violates the maximum size (" +
                                     std::to_string(max) + " bytes) set by server");
}

// The code alone would not do, since CanceledError() has it too; the description must match in
// full.
bool IsClosing(const Status& s) { return s.Is(Code::kCanceled) && s.description() == kClosingText; }

// Looks at the code alone, so the `during` text makes no difference, and a status built elsewhere
// with this code matches too.
bool IsDeadlineExceeded(const Status& s) { return s.Is(Code::kDeadlineExceeded); }

// Also true of ClosingError(), so a caller that treats the two differently has to ask IsClosing()
// first.
bool IsCanceled(const Status& s) { return s.Is(Code::kCanceled); }

}  // namespace reedrpc
