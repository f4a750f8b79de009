// Feeds arbitrary bytes from the service into a whole connection after the
// handshake, through the connection core's real frame handlers, with one to
// three calls open and reading as the bytes arrive. Input: one byte choosing
// the number of calls, the size of the pieces the bytes arrive in and (its
// top bit) whether the calls are bidirectional streams, which send and
// half-close between the events they read as the next four bytes say; then
// the service's bytes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/core_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int calls = 1 + data[0] % 3;
  size_t chunk = size_t{1} << (data[0] >> 2) % 16;  // 1 byte to 32 KiB
  bool streams = data[0] & 0x80;
  uint32_t sends = 0;
  size_t skip = 1;
  if (streams) {
    for (; skip < 5 && skip < size; ++skip) sends = sends << 8 | data[skip];
  }
  reedrpc::fuzz::CoreDriver driver(
      std::string_view(reinterpret_cast<const char*>(data + skip), size - skip), chunk);
  std::vector<uint32_t> ids;
  for (int i = 0; i < calls; ++i)
    ids.push_back(streams ? driver.OpenStreamCall() : driver.OpenCall());
  for (uint32_t id : ids) {
    if (id == 0) continue;
    if (streams) {
      (void)driver.RunStreamCall(id, sends);
      continue;
    }
    gamemanagerpb::CreateGameResponse response;
    (void)driver.RunCall(id, response);
  }
  driver.Close();
  if (driver.connection().open_streams() != 0) __builtin_trap();  // every call let go
  return 0;
}
