// Decodes arbitrary bytes as each of the four messages. When decoding
// succeeds, encoding the declared fields and decoding that again must give
// the same texts.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "api/reedparlor/v1/gamemanager.pb.h"

namespace {

template <class M, class Texts>
void Check(std::span<const uint8_t> data, Texts texts) {
  M m;
  if (m.DecodeFrom(data)) return;
  M declared;  // the declared fields only, no unknown fields
  auto src = texts(m);
  auto dst = texts(declared);
  for (size_t i = 0; i < src.size(); ++i) *dst[i] = *src[i];
  gamemanagerpb::Encoded e = gamemanagerpb::Encode(&declared);
  if (e.error) std::abort();  // decoded texts are valid UTF-8, so they encode
  M again;
  if (again.DecodeFrom(reedrpc::AsBytes(e.bytes))) std::abort();
  auto back = texts(again);
  for (size_t i = 0; i < src.size(); ++i) {
    if (*back[i] != *src[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  using namespace gamemanagerpb;
  Check<CreateGameRequest>(in, [](CreateGameRequest& m) { return std::array{&m.kind}; });
  Check<CreateGameResponse>(in, [](CreateGameResponse& m) { return std::array{&m.id, &m.name}; });
  Check<PlayOnceRequest>(in, [](PlayOnceRequest& m) { return std::array{&m.id}; });
  Check<PlayOnceResponse>(in, [](PlayOnceResponse& m) { return std::array{&m.outcome}; });
  return 0;
}
