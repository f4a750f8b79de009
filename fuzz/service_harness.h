// Plays a service that answers with given bytes: one transport over a
// socket pair, `calls` CreateGame calls on it through the real call path,
// and once every call's HEADERS has arrived, the service's bytes, then its
// end of the connection. Returns when every call has ended and the
// transport is closed.
#pragma once

#include <string_view>

namespace reedrpc::fuzz {

void RunCallsAgainst(std::string_view service_bytes, int calls);

}  // namespace reedrpc::fuzz
