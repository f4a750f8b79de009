// One connection attempt, run by the channel's worker: the lookup, the dial
// raced across the two families, the security's handshake, and the HTTP/2
// prefaces (preface.cc). The lookup blocks; every wait after it polls
// cancel_fd too and ends by the attempt's deadline. Each failure's text is
// the description that the channel wraps.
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
#include <memory>
#include <span>
#include <vector>

#include "rpc/channel/preface.h"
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
  // Keep-alive, and on the loopback the SYN count: no other option. Nagle's
  // algorithm stays on; the transport groups its frames so that no write
  // waits on it (connection_output.cc).
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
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
  std::string address;  // the one connected to, "[::1]:50051"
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
      if (g->current && Settle(*g, fds[i++].revents, deadline)) {
        return {std::move(g->fd), "", false, g->current->text};
      }
    }
  }
}

// No connection was made: `why`, the lookup's or the last dial's words.
Stop DialingError(const std::string& why) {
  return Stop{false, "transport: Error while dialing: " + why};
}

// The security's handshake failed: abandoned when the attempt was, else
// its words (which name the address and the reason).
Stop SecurityError(const Error& error) {
  if (error.status()->Is(Code::kCanceled)) return Stop{true, {}};
  return Stop{false,
              "transport: authentication handshake failed: " + error.status()->description()};
}

// The outcome of an attempt that stopped short of a connection.
AttemptOutcome Ended(Stop stop) {
  AttemptOutcome out;
  out.abandoned = stop.abandoned;
  out.error = std::move(stop.error);
  return out;
}

}  // namespace

AttemptOutcome RunConnectionAttempt(const HostPort& target,
                                    const transport::ConnectionSecurity* security,
                                    SteadyTime deadline, int cancel_fd) {
  // Name lookup, then the dial raced across the addresses.
  std::string lookup_error;
  std::vector<Address> addrs = Resolve(target, lookup_error);
  if (Canceled(cancel_fd)) return Ended(Stop{true, {}});
  if (addrs.empty()) return Ended(DialingError(lookup_error));
  Dialed d = Dial(addrs, deadline, cancel_fd);
  if (d.abandoned) return Ended(Stop{true, {}});
  if (!d.fd.valid()) return Ended(DialingError(d.error));
  // The security's handshake, when the channel has one: the session it
  // makes carries every byte from here on.
  std::unique_ptr<transport::SecureSession> session;
  if (security) {
    auto secured = security->Handshake(d.fd.get(), target.host, d.address, deadline, cancel_fd);
    if (!secured.ok()) return Ended(SecurityError(secured.error()));
    session = std::move(secured).value();
  }
  // The HTTP/2 handshake: our preface and SETTINGS, then the service's.
  Link link{d.fd.get(), session.get(), deadline, cancel_fd, transport::ConnectionText(d.fd.get())};
  ServicePreface preface;
  if (auto stop = ExchangePrefaces(link, preface)) return Ended(std::move(*stop));
  AttemptOutcome out;
  out.handshake =
      transport::Handshake{std::move(d.fd), std::move(preface.settings),
                           std::move(preface.leftover), std::move(link.conn), std::move(session)};
  return out;
}

}  // namespace reedrpc::channel
