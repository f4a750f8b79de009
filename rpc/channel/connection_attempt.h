// One connection attempt: a fresh lookup of the host (both families), a TCP
// dial that races the two families (RFC 6555: the primary at once, the
// fallback 300 ms later or as soon as the primary has failed), then the
// HTTP/2 client preface and SETTINGS, and the service's first SETTINGS, all
// under one connect deadline.
//
// Runs on the channel's worker thread. Writing to `cancel_fd`'s peer (any
// byte) abandons the attempt at once: every socket is closed and nothing
// further is sent.
#pragma once

#include <optional>
#include <string>

#include "rpc/base/clock.h"
#include "rpc/channel/target.h"
#include "rpc/transport/transport.h"

namespace reedrpc::channel {

struct AttemptOutcome {
  std::optional<transport::Handshake> handshake;  // set on success
  std::string error;                              // the failure's description, before wrapping
  bool abandoned = false;                         // cancelled through cancel_fd
};

AttemptOutcome RunConnectionAttempt(const HostPort& target, SteadyTime deadline, int cancel_fd);

inline constexpr Duration kFallbackDelay = std::chrono::milliseconds(300);
inline constexpr Duration kMinAddressTime = std::chrono::seconds(2);

}  // namespace reedrpc::channel
