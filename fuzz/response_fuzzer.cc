// The response path of one call: header lists and DATA on stream 1, framed
// correctly, so that the fuzzer spends its time on what the call checks
// (status and content type, trailers, grpc-status and grpc-message, the
// details record, -bin fields, the 5-byte prefix, flags, the size limit,
// partial and second messages).
//
// Input: a byte choosing the size of the pieces the frames arrive in (its
// low four bits) and whether the call is a unary one or a bidirectional
// stream (its top bit; a stream then takes four bytes saying when it sends
// and half-closes as it reads), then records of [kind][length, 2 bytes]
// [bytes]. Kind 0 is a header list and
// kind 1 one that ends the stream, as lines of "name value" (split at the
// first space); kind 2 is DATA and kind 3 DATA that ends the stream. Header
// lists are encoded with one HPACK encoder, so its table carries over.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/core_driver.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/frame_encoder.h"

namespace {

std::vector<reedrpc::hpack::EncodeField> Fields(std::string_view text,
                                                std::vector<std::string>& storage) {
  storage.clear();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t sp = line.find(' ');
    storage.emplace_back(line.substr(0, sp));
    storage.emplace_back(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
  }
  std::vector<reedrpc::hpack::EncodeField> fields;
  for (size_t i = 0; i + 1 < storage.size(); i += 2) {
    fields.push_back({storage[i], storage[i + 1], true});
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reedrpc;
  if (size == 0) return 0;
  size_t chunk = size_t{1} << data[0] % 16;
  bool stream = data[0] & 0x80;
  size_t pos = 1;
  uint32_t sends = 0;
  if (stream) {
    for (; pos < 5 && pos < size; ++pos) sends = sends << 8 | data[pos];
  }
  hpack::HpackEncoder encoder;
  std::string frames;
  std::vector<std::string> storage;
  while (pos + 3 <= size) {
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
  fuzz::CoreDriver driver(frames, chunk);
  if (stream) {
    // Whatever comes, the stream reaches its end (within the driver's
    // bound of steps, which input of this size cannot need).
    Status st = driver.RunStreamCall(driver.OpenStreamCall(), sends);
    if (frames.size() < 50000 && st.description() == "the stream did not end") __builtin_trap();
  } else {
    uint32_t id = driver.OpenCall();
    gamemanagerpb::CreateGameResponse response;
    auto error = driver.RunCall(id, response);
    // A call ends with a response and no error, or an error: a failed call
    // with a status always has a non-zero code, and the plain error is "EOF".
    if (error && error->status() && error->status()->ok()) __builtin_trap();
    if (error && !error->status() && error->text() != "EOF") __builtin_trap();
  }
  driver.Close();
  if (driver.connection().open_streams() != 0) __builtin_trap();
  return 0;
}
