// The HTTP/2 part of a connection attempt, on a socket that is connected
// (and secured, when the channel has a connection security): the client
// preface and an empty SETTINGS frame out, the service's first SETTINGS in.
// Over a secured connection every byte passes through the session: what is
// written is sealed by Protect, what is read is opened by Unprotect, and the
// first Unprotect({}) hands over what came with the end of the handshake.
#pragma once

#include <optional>
#include <string>

#include "rpc/base/clock.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/transport/security.h"

namespace reedrpc::channel {

// How a step of the attempt ended when it did not succeed: abandoned, or
// failed with the error's description.
struct Stop {
  bool abandoned = false;
  std::string error;
};

// poll()'s timeout for a wait until `until`: never negative, and capped so
// that a far deadline fits an int.
int PollTimeoutMs(SteadyTime until);

// The socket and what bounds its waits.
struct Link {
  int fd;
  transport::SecureSession* session;  // none in plaintext
  SteadyTime deadline;
  int cancel_fd;
  std::string conn;  // "tcp a->b", for read and write errors
};

// What the service sent: its first SETTINGS, and the plaintext read past it.
struct ServicePreface {
  http2::SettingsFrame settings;
  std::string leftover;
};

// Writes our preface and SETTINGS, then reads the service's first frame,
// which must be SETTINGS. nullopt when `out` is filled.
std::optional<Stop> ExchangePrefaces(const Link& link, ServicePreface& out);

}  // namespace reedrpc::channel
