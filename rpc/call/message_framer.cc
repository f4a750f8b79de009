// The request's framing: the message encoded once, straight after the room
// left for its prefix, which is filled in once the length is known.
#include "rpc/call/message_framer.h"

#include "rpc/base/quote.h"

namespace reedrpc::call {

Result<std::string> FrameRequest(const proto::Message* request) {
  std::string framed(kPrefixSize, '\0');
  if (auto err = proto::Encode(request, framed)) {
    return Status(Code::kInternal, "grpc: error while marshaling: " + std::string(err->text()));
  }
  uint64_t size = framed.size() - kPrefixSize;
  if (auto bad = CheckRequestSize(size)) return *bad;
  // Flag 0 (not compressed) stays; the length follows, big-endian.
  uint32_t n = static_cast<uint32_t>(size);
  framed[1] = static_cast<char>(n >> 24);
  framed[2] = static_cast<char>(n >> 16);
  framed[3] = static_cast<char>(n >> 8);
  framed[4] = static_cast<char>(n);
  return framed;
}

std::optional<Status> CheckRequestSize(uint64_t size) {
  if (size >= (uint64_t{1} << 32)) {  // the prefix's 32 bits cannot hold it
    return Status(Code::kResourceExhausted,
                  "grpc: message too large (" + std::to_string(size) + " bytes)");
  }
  if (size > kMaxRequestMessage) {
    return Status(Code::kResourceExhausted, "trying to send message larger than max (" +
                                                std::to_string(size) + " vs. " +
                                                std::to_string(kMaxRequestMessage) + ")");
  }
  return std::nullopt;
}

Status ReceivedTooLarge(uint64_t size, uint64_t max) {
  return Status(Code::kResourceExhausted, "grpc: received message larger than max (" +
                                              std::to_string(size) + " vs. " + std::to_string(max) +
                                              ")");
}

Status CompressedRefused(std::string_view encoding) {
  if (encoding.empty() || encoding == "identity") {
    return Status(Code::kInternal, "grpc: compressed flag set with identity or empty encoding");
  }
  return Status(Code::kInternal,
                "grpc: Decompressor is not installed for grpc-encoding " + Quote(encoding));
}

}  // namespace reedrpc::call
