// One connection attempt, run by the channel's worker: the lookup, the dial
// raced across the two families, and the HTTP/2 handshake. The lookup blocks;
// every wait after it polls cancel_fd too and ends by the attempt's deadline.
// Each failure's text is the description that the channel wraps.
#include "rpc/channel/connection_attempt.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "rpc/base/log.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/transport/socket.h"

namespace reedrpc::channel {

using transport::ErrnoText;
using transport::Fd;

namespace {

struct Address {
  sockaddr_storage addr;
  socklen_t len;
  std::string text;  // "[::1]:50051"
  bool loopback;     // 127/8 or ::1: its connect is held to kLoopbackConnectTime
};

// poll()'s timeout for a wait until `until`: never negative, and capped so
// that a far deadline fits an int.
int PollTimeoutMs(SteadyTime until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Round up so that a wait never ends just before its deadline.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60 * 60 * 1000));
}

// Whether the channel has written to cancel_fd's peer. Nothing reads the
// byte, so every later poll of cancel_fd sees it too.
bool Canceled(int cancel_fd) {
  pollfd p{cancel_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of a failed name lookup of `host`.
std::string LookupError(const std::string& host, const std::string& reason) {
  return "dial tcp: lookup " + host + ": " + reason;
}

// The words of a failed dial of one address ("[::1]:50051").
std::string DialError(const std::string& address, const std::string& what) {
  return "dial tcp " + address + ": " + what;
}

// A connect the system refused, and one that did not end in its time.
std::string ConnectError(const std::string& address, int err) {
  return DialError(address, "connect: " + ErrnoText(err));
}
std::string TimeoutError(const std::string& address) { return DialError(address, "i/o timeout"); }

// The addresses of the host, in the resolver's order, or the lookup error.
std::vector<Address> Resolve(const HostPort& target, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &res);
  std::vector<Address> out;
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : Lower(gai_strerror(rc));
    error = LookupError(target.host, reason);
    return out;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a{};
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    a.text = transport::AddressText(ai->ai_addr, a.len);
    if (ai->ai_family == AF_INET) {
      a.loopback =
          (ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    } else {
      a.loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  if (out.empty()) error = LookupError(target.host, "no such host");
  return out;
}

// One family's addresses, dialled one after another.
struct Group {
  std::vector<const Address*> addrs;
  size_t next = 0;  // index of the next address to start
  Fd fd;            // the connect in flight
  const Address* current = nullptr;
  SteadyTime current_deadline{};
  std::string first_error;
  bool started = false;
  bool failed = false;

  // Ends the connect in flight; the group's first failure is the one kept.
  void Fail(const std::string& err) {
    fd.Reset();
    current = nullptr;
    if (first_error.empty()) first_error = err;
  }
};

// A non-blocking connect to `a` begun on a new socket; an invalid Fd, and
// `error` set, when it failed at once.
Fd BeginConnect(const Address& a, std::string& error) {
  int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error = DialError(a.text, "socket: " + ErrnoText(errno));
    return Fd();
  }
  Fd owned(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Frames go out when written: with Nagle's algorithm a call's header list
  // could wait for the ACK of our SETTINGS ACK, which the peer delays.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (a.loopback) {
    // A refused connect on the loopback is reported at once; do not
    // retransmit the SYN (1 is the smallest value the system takes, and
    // kLoopbackConnectTime holds it to one retransmission).
    setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &one, sizeof one);
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 && errno != EINPROGRESS) {
    error = ConnectError(a.text, errno);
    return Fd();
  }
  return owned;
}

// How long the connect to `a` may take, of the time `left`, when
// `remaining` addresses (this one included) are still to be tried.
Duration ConnectTime(const Address& a, Duration left, size_t remaining) {
  // Each address left gets an equal share of the time left, and at least
  // kMinAddressTime of it, so that a long list does not leave each too
  // little time.
  Duration share = left / static_cast<int64_t>(remaining);
  if (share < kMinAddressTime) share = std::min<Duration>(kMinAddressTime, left);
  // An unanswered loopback SYN ends as a connect that timed out does,
  // before the system would send it a second time.
  if (a.loopback) share = std::min(share, kLoopbackConnectTime);
  return share;
}

// Starts connects until one is in flight or the group has failed.
void StartNext(Group& g, SteadyTime deadline) {
  g.started = true;
  while (!g.current && g.next < g.addrs.size()) {
    const Address* a = g.addrs[g.next];
    size_t remaining = g.addrs.size() - g.next;
    ++g.next;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      g.Fail(TimeoutError(a->text));
      continue;
    }
    std::string error;
    Fd fd = BeginConnect(*a, error);
    if (!fd.valid()) {
      g.Fail(error);
      continue;
    }
    g.fd = std::move(fd);
    g.current = a;
    g.current_deadline = now + ConnectTime(*a, deadline - now, remaining);
  }
  if (!g.current) g.failed = true;
}

// Looks at a group's connect after a poll: true when it has completed. One
// that failed or ran out of time gives way to the group's next address.
bool Settle(Group& g, short revents, SteadyTime deadline) {
  if (revents) {
    // Writable or in error: SO_ERROR says whether the connect succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(g.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return true;
    g.Fail(ConnectError(g.current->text, err));
  } else if (std::chrono::steady_clock::now() >= g.current_deadline) {
    g.Fail(TimeoutError(g.current->text));
  } else {
    return false;  // still in flight
  }
  StartNext(g, deadline);
  return false;
}

// What a race polls: cancel_fd first, then each group with a connect in
// flight, in order. `wake` comes down to the first of their deadlines.
std::vector<pollfd> PollSet(int cancel_fd, std::span<Group* const> groups, SteadyTime& wake) {
  std::vector<pollfd> fds = {{cancel_fd, POLLIN, 0}};
  for (Group* g : groups) {
    if (g->current) {
      fds.push_back({g->fd.get(), POLLOUT, 0});
      wake = std::min(wake, g->current_deadline);
    }
  }
  return fds;
}

struct Dialed {
  Fd fd;
  std::string error;
  bool abandoned = false;
};

// The two families' groups in a race: the first address's family is the
// primary and starts at once, the other after kFallbackDelay or as soon as
// the primary has failed.
struct Race {
  Group primary, fallback;
  SteadyTime fallback_at;

  explicit Race(const std::vector<Address>& addrs)
      : fallback_at(std::chrono::steady_clock::now() + kFallbackDelay) {
    int primary_family = addrs[0].addr.ss_family;
    for (const auto& a : addrs)
      (a.addr.ss_family == primary_family ? primary : fallback).addrs.push_back(&a);
  }
  bool FallbackWaits() const { return !fallback.started && !fallback.addrs.empty(); }
  void StartFallbackIfDue(SteadyTime deadline) {
    if (FallbackWaits() && (primary.failed || std::chrono::steady_clock::now() >= fallback_at)) {
      StartNext(fallback, deadline);
    }
  }
  bool AllFailed() const { return primary.failed && (fallback.addrs.empty() || fallback.failed); }
};

// Runs the race: the first connect to complete wins and the others close as
// their groups go out of scope; when all fail, the primary's first error is
// the one told. Every connect's own deadline falls by the attempt's, so the
// loop ends by then.
Dialed Dial(const std::vector<Address>& addrs, SteadyTime deadline, int cancel_fd) {
  Race race(addrs);
  StartNext(race.primary, deadline);
  Group* const groups[] = {&race.primary, &race.fallback};
  for (;;) {
    race.StartFallbackIfDue(deadline);
    if (race.AllFailed()) return {Fd(), race.primary.first_error};
    // The poll wakes for the first deadline of a connect and the fallback's start.
    SteadyTime wake = race.FallbackWaits() ? std::min(deadline, race.fallback_at) : deadline;
    std::vector<pollfd> fds = PollSet(cancel_fd, groups, wake);
    int n = poll(fds.data(), fds.size(), PollTimeoutMs(wake));
    if (n < 0 && errno != EINTR) return {Fd(), "dial tcp: poll: " + ErrnoText(errno)};
    if (fds[0].revents) return {Fd(), "", true};
    size_t i = 1;
    for (Group* g : groups) {
      if (g->current && Settle(*g, fds[i++].revents, deadline)) return {std::move(g->fd), ""};
    }
  }
}

// Writes all of `bytes` before the deadline; the text of the failure, if any.
std::optional<std::string> WriteAll(int fd, std::string_view bytes, SteadyTime deadline,
                                    int cancel_fd, const std::string& conn, size_t& written,
                                    bool& abandoned) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return transport::WriteErrorText(conn, errno);
    }
    // The socket takes no more for now: wait until it does, the deadline
    // passes or the attempt is abandoned.
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int r = poll(p, 2, PollTimeoutMs(deadline));
    if (p[1].revents) {
      abandoned = true;
      return "";
    }
    if (r == 0) return "write " + conn + ": i/o timeout";
  }
  return std::nullopt;
}

// How a step of the attempt ended when it did not succeed: abandoned, or
// failed with the error's description.
struct Stop {
  bool abandoned = false;
  std::string error;
};

// The handshake failed on the service's preface or first SETTINGS: `what`.
Stop PrefaceError(const std::string& what) {
  return Stop{false, "error reading server preface: " + what};
}

// No connection was made: `why`, the lookup's or the last dial's words.
Stop DialingError(const std::string& why) {
  return Stop{false, "transport: Error while dialing: " + why};
}

// The outcome of an attempt that stopped short of a connection.
AttemptOutcome Ended(Stop stop) {
  AttemptOutcome out;
  out.abandoned = stop.abandoned;
  out.error = std::move(stop.error);
  return out;
}

// Writes the client preface, then an empty SETTINGS frame.
std::optional<Stop> SendPreface(int fd, SteadyTime deadline, int cancel_fd,
                                const std::string& conn) {
  size_t written = 0;
  bool abandoned = false;
  auto werr = WriteAll(fd, http2::kClientPreface, deadline, cancel_fd, conn, written, abandoned);
  if (abandoned) return Stop{true, {}};
  if (werr) return Stop{false, "transport: failed to write client preface: " + *werr};
  if (written != http2::kClientPreface.size()) {
    return Stop{false, "transport: preface mismatch, wrote " + std::to_string(written) +
                           " bytes; want " + std::to_string(http2::kClientPreface.size())};
  }
  std::string settings;
  http2::AppendSettings(settings, {});  // no values: the client keeps every default
  werr = WriteAll(fd, settings, deadline, cancel_fd, conn, written, abandoned);
  if (abandoned) return Stop{true, {}};
  if (werr) return Stop{false, "transport: failed to write initial settings frame: " + *werr};
  return std::nullopt;
}

// Reads what the socket has into `reader`; the stop when the service has
// closed the connection or the read failed.
std::optional<Stop> ReadSome(int fd, const std::string& conn, http2::FrameReader& reader) {
  char buf[16384];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n == 0) {
    return PrefaceError(std::string(reader.buffered() == 0 ? kEofText : kUnexpectedEofText));
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return PrefaceError("read " + conn + ": read: " + ErrnoText(errno));
  }
  reader.Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), n));
  return std::nullopt;
}

// Reads until the service's first whole frame is in `reader`, under the
// connect deadline (when it passes the socket is closed, and the read
// fails for that).
std::optional<Stop> ReadFirstFrame(int fd, SteadyTime deadline, int cancel_fd,
                                   const std::string& conn, http2::FrameReader& reader,
                                   std::optional<http2::FrameReader::Next>& first) {
  for (;;) {
    std::optional<http2::Http2Error> error;
    if ((first = reader.Take(error))) return std::nullopt;
    if (error) return PrefaceError(error->text());
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int r = poll(p, 2, PollTimeoutMs(deadline));
    if (p[1].revents) return Stop{true, {}};
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
      return PrefaceError("read " + conn + ": use of closed network connection");
    }
    if (r <= 0) continue;  // interrupted, or woken before the deadline: look again
    if (auto stop = ReadSome(fd, conn, reader)) return stop;
  }
}

// The service's first frame must be a valid SETTINGS frame.
std::optional<Stop> TakeSettings(const http2::FrameReader::Next& first,
                                 http2::SettingsFrame& settings) {
  auto decoded = http2::DecodeFrame(first.header, first.payload);
  // A stream error here names a stream the client never opened: it ends
  // the handshake as a fatal one would, in the same words.
  if (auto* e = std::get_if<http2::Http2Error>(&decoded)) {
    return PrefaceError(http2::Http2Error::Fatal(e->code, e->description).text());
  }
  const http2::Frame& frame = std::get<http2::Frame>(decoded);
  const auto* s = std::get_if<http2::SettingsFrame>(&frame);
  if (s == nullptr) {
    return Stop{false, "initial http2 frame from server is not a settings frame: " +
                           http2::FrameKindName(frame)};
  }
  settings = *s;
  return std::nullopt;
}

}  // namespace

AttemptOutcome RunConnectionAttempt(const HostPort& target, SteadyTime deadline, int cancel_fd) {
  // Name lookup, then the dial raced across the addresses.
  std::string lookup_error;
  std::vector<Address> addrs = Resolve(target, lookup_error);
  if (Canceled(cancel_fd)) return Ended(Stop{true, {}});
  if (addrs.empty()) return Ended(DialingError(lookup_error));
  Dialed d = Dial(addrs, deadline, cancel_fd);
  if (d.abandoned) return Ended(Stop{true, {}});
  if (!d.fd.valid()) return Ended(DialingError(d.error));
  // The HTTP/2 handshake: our preface and SETTINGS, then the service's.
  int fd = d.fd.get();
  std::string conn = transport::ConnectionText(fd);
  if (auto stop = SendPreface(fd, deadline, cancel_fd, conn)) return Ended(std::move(*stop));
  http2::FrameReader reader;
  std::optional<http2::FrameReader::Next> first;
  if (auto stop = ReadFirstFrame(fd, deadline, cancel_fd, conn, reader, first)) {
    return Ended(std::move(*stop));
  }
  http2::SettingsFrame settings;
  if (auto stop = TakeSettings(*first, settings)) return Ended(std::move(*stop));
  // What the service sent past its SETTINGS is the transport's to read first.
  AttemptOutcome out;
  out.handshake =
      transport::Handshake{std::move(d.fd), std::move(settings), std::string(reader.rest()), conn};
  return out;
}

}  // namespace reedrpc::channel
