// The texts a call puts on the wire and reads back: the grpc-timeout value,
// "grpc-message" percent-decoding, base64 of "-bin" fields and the number
// forms of ":status" and "grpc-status".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rpc/base/result.h"

namespace reedrpc::call {

// The grpc-timeout value for a positive remaining time in nanoseconds: the
// first unit in which the rounded-up value is at most 99,999,999.
std::string EncodeTimeout(int64_t nanos);

// Each "%" and two hex digits becomes that byte; anything else is kept.
std::string DecodeGrpcMessage(std::string_view s);

// Base64 with padding when the length is a multiple of 4, without otherwise.
// Gives the decoded bytes, or an error of a text alone saying where the
// input stops being base64.
Result<std::string> DecodeBinaryHeader(std::string_view s);

// Base64 without padding, as "-bin" values are sent.
std::string EncodeBinaryHeader(std::string_view bytes);

// A decimal number with an optional sign that fits 32 signed bits. Gives the
// number or an error text.
std::variant<int32_t, std::string> ParseInt32(std::string_view s);

// The standard reason phrase of an HTTP status code; empty when it has none.
std::string_view ReasonPhrase(int code);

}  // namespace reedrpc::call
