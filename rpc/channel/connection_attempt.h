// One connection attempt: a fresh lookup of the host (both families), a TCP
// dial that races the two families (RFC 6555: the primary at once, the
// fallback 300 ms later or as soon as the primary has failed), the
// security's handshake when the channel has one (its failure is the
// attempt's, as a refused connect is), then the HTTP/2 client preface and
// SETTINGS, and the service's first SETTINGS, all under one connect
// deadline.
//
// Runs on the channel's worker thread. Writing to `cancel_fd`'s peer (any
// byte) abandons the attempt at once: every socket is closed and nothing
// further is sent.
#pragma once

#include <optional>
#include <string>

#include "rpc/base/clock.h"
#include "rpc/channel/target.h"
#include "rpc/transport/security.h"
#include "rpc/transport/transport.h"

namespace reedrpc::channel {

struct AttemptOutcome {
  std::optional<transport::Handshake> handshake;  // set on success
  std::string error;                              // the failure's description, before wrapping
  bool abandoned = false;                         // cancelled through cancel_fd
};

// `security` is null for plaintext; its handshake is told the target's host
// (the name it checks, unless it overrides it) and the address dialled.
AttemptOutcome RunConnectionAttempt(const HostPort& target,
                                    const transport::ConnectionSecurity* security,
                                    SteadyTime deadline, int cancel_fd);

inline constexpr Duration kFallbackDelay = std::chrono::milliseconds(300);
inline constexpr Duration kMinAddressTime = std::chrono::seconds(2);
// How long a connect to a loopback address waits for its SYN to be
// answered. The SYN may be sent again once, and TCP_SYNCNT 1 alone does not
// hold the system to that: the SYN's first timeout is 1 s
// (TCP_TIMEOUT_INIT), so the one retransmission leaves at 1 s; with
// exponential back-off its wait is 2 s and the system gives up at 3 s, but
// with linear SYN timeouts (net.ipv4.tcp_syn_linear_timeouts) the wait does
// not double and a second retransmission leaves at 2 s. Ending the connect
// at 1.5 s gives the retransmission half a second to be answered (an answer
// on the loopback takes microseconds) and stays half a second clear of the
// earliest second retransmission, whatever the timer's slack.
inline constexpr Duration kLoopbackConnectTime = std::chrono::milliseconds(1500);

}  // namespace reedrpc::channel
