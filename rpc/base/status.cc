// The names of the status codes, and a status's text.
#include "rpc/base/status.h"

#include <array>
#include <string_view>

namespace reedrpc {

std::string CodeName(uint32_t code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < kNames.size()) return std::string(kNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

std::string Status::Text() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + description_;
}

}  // namespace reedrpc
