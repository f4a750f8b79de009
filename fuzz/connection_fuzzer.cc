// Feeds arbitrary bytes from the service into a whole connection after the
// handshake, through the real transport and its frame handlers, with one to
// three calls open. Input: a byte choosing the number of calls, then the
// service's bytes.
#include <cstdint>
#include <string_view>

#include "fuzz/service_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int calls = 1 + data[0] % 3;
  reedrpc::fuzz::RunCallsAgainst(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), calls);
  return 0;
}
