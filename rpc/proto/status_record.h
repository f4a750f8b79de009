// The rich-status record carried base64-encoded in "grpc-status-details-bin":
// google.rpc.Status { int32 code = 1; string message = 2; repeated Any details = 3; }
// with Any { string type_url = 1; bytes value = 2; }.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace reedrpc::proto {

struct AnyRecord {
  std::string type_url;
  std::string value;
};

struct StatusRecord {
  int32_t code = 0;
  std::string message;
  std::vector<AnyRecord> details;
};

// Decodes the record; nullopt when the bytes are not a valid record.
std::optional<StatusRecord> DecodeStatusRecord(std::span<const uint8_t> bytes);

// The record's text form on one line, for example
//   code:5 message:"no such game" details:{type_url:"t" value:"\x01"}
// Empty fields are left out, as the text form does for proto3.
std::string StatusRecordText(const StatusRecord& record);

}  // namespace reedrpc::proto
