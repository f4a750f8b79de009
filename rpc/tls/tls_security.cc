// The handshake over a non-blocking socket: the session says what to send
// and wants more bytes; this loop sends, then waits for the socket to be
// readable, for cancel_fd, or for the deadline, whichever comes first.
#include "rpc/tls/tls_security.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "rpc/tls/errors.h"
#include "rpc/transport/socket.h"

namespace reedrpc::tls {

namespace {

// poll()'s timeout until `deadline`, rounded up so that a wait does not end
// just before it, and capped to fit an int.
int PollTimeoutMs(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60 * 60 * 1000));
}

// Waits until `fd` has `events`; fails when cancel_fd is readable (at
// once, even when fd is ready too) or the deadline passes.
Status Wait(int fd, short events, std::string_view peer, SteadyTime deadline, int cancel_fd) {
  for (;;) {
    pollfd p[2] = {{cancel_fd, POLLIN, 0}, {fd, events, 0}};
    int r = poll(p, 2, PollTimeoutMs(deadline));
    if (p[0].revents != 0) return HandshakeCanceledError(peer);
    if (r > 0 && p[1].revents != 0) return Status();
    if (r < 0 && errno != EINTR) {
      return HandshakeError(peer, SocketReason("poll", transport::ErrnoText(errno)));
    }
    if (std::chrono::steady_clock::now() >= deadline) return HandshakeDeadlineError(peer);
  }
}

Status SendAll(int fd, std::string_view bytes, std::string_view peer, SteadyTime deadline,
               int cancel_fd) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return HandshakeError(peer, SocketReason("write", transport::ErrnoText(errno)));
    }
    if (Status s = Wait(fd, POLLOUT, peer, deadline, cancel_fd); !s.ok()) return s;
  }
  return Status();
}

bool Canceled(int cancel_fd) {
  pollfd p{cancel_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

Result<std::unique_ptr<ClientSession>> TlsSecurity::NewSession(std::string_view host,
                                                               std::string peer_text) const {
  return ClientSession::Start(ctx_.get(), server_name_.empty() ? host : server_name_,
                              std::move(peer_text));
}

Result<std::unique_ptr<transport::SecureSession>> TlsSecurity::Handshake(int fd,
                                                                         std::string_view host,
                                                                         std::string_view peer_text,
                                                                         SteadyTime deadline,
                                                                         int cancel_fd) const {
  if (Canceled(cancel_fd)) return HandshakeCanceledError(peer_text);
  auto started = NewSession(host, std::string(peer_text));
  if (!started.ok()) return started.error();
  ClientSession& session = **started;
  std::string out;
  auto progress = session.Continue({}, out);
  for (;;) {
    if (progress == ClientSession::Progress::kFailed) {
      // Our alert, if it fits the socket now; the failure is told either way.
      if (!out.empty()) (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return session.error();
    }
    if (Status s = SendAll(fd, out, peer_text, deadline, cancel_fd); !s.ok()) return s;
    out.clear();
    if (progress == ClientSession::Progress::kDone) {
      return std::unique_ptr<transport::SecureSession>(std::move(started).value());
    }
    if (Status s = Wait(fd, POLLIN, peer_text, deadline, cancel_fd); !s.ok()) return s;
    uint8_t buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return HandshakeError(peer_text, kClosedInHandshake);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return HandshakeError(peer_text, SocketReason("read", transport::ErrnoText(errno)));
    }
    progress = session.Continue(std::span<const uint8_t>(buf, static_cast<size_t>(n)), out);
  }
}

}  // namespace reedrpc::tls
