// The response path of one call: header lists and DATA on stream 1, framed
// correctly, so that the fuzzer spends its time on what the call checks
// (status and content type, trailers, grpc-status and grpc-message, the
// details record, -bin fields, the 5-byte prefix, flags, the size limit,
// partial and second messages).
//
// Input: records of [kind][length, 2 bytes][bytes]. Kind 0 is a header list
// and kind 1 one that ends the stream, as lines of "name value" (split at
// the first space); kind 2 is DATA and kind 3 DATA that ends the stream.
// Header lists are encoded with one HPACK encoder, so its table carries over.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/service_harness.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/frame_encoder.h"

namespace {

std::vector<reedrpc::hpack::EncodeField> Fields(std::string_view text,
                                                std::vector<std::string>& storage) {
  std::vector<reedrpc::hpack::EncodeField> fields;
  storage.clear();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t sp = line.find(' ');
    storage.emplace_back(line.substr(0, sp));
    storage.emplace_back(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
  }
  for (size_t i = 0; i + 1 < storage.size(); i += 2) {
    fields.push_back({storage[i], storage[i + 1], true});
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reedrpc;
  hpack::HpackEncoder encoder;
  std::string frames;
  std::vector<std::string> storage;
  for (size_t pos = 0; pos + 3 <= size;) {
    uint8_t kind = data[pos] % 4;
    size_t len = std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    std::string_view bytes(reinterpret_cast<const char*>(data + pos + 3), len);
    pos += 3 + len;
    if (kind < 2) {
      std::string block;
      encoder.Encode(Fields(bytes, storage), block);
      http2::AppendHeaders(frames, 1, block, kind == 1);
    } else {
      http2::AppendData(frames, 1, bytes, kind == 3);
    }
  }
  fuzz::RunCallsAgainst(frames, 1);
  return 0;
}
