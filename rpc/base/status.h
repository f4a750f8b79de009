// Call status: a gRPC status code and a description, and the error a call
// returns. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
