/*
 * Turns socket addresses and errno values into the text that connection errors carry, and wraps
 * the small descriptor operations the transport relies on. WriteErrorText takes a connection text
 * made beforehand, so it needs no live socket. The eventfd pair turns a wake-up into readable
 * input for a poll.
 */
#include "rpc/transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace reedrpc::transport {

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Reset, or the destructor after one, do nothing; otherwise it could close a
  // reused number.
  fd_ = -1;
}

std::string AddressText(const sockaddr* addr, socklen_t len) {
  // Stays "?" for another address family or a length too short for its family.
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return host;
}

std::string ConnectionText(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  std::string l = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0
                      ? AddressText(reinterpret_cast<sockaddr*>(&local), local_len)
                      : "?";
  std::string p = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0
                      ? AddressText(reinterpret_cast<sockaddr*>(&peer), peer_len)
                      : "?";
  return "tcp " + l + "->" + p;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The text may lie outside buf, which is then left unfilled, so only msg is read.
  const char* msg = strerror_r(err, buf, sizeof buf);  // GNU form returns the text
  std::string s = msg;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  // F_SETFL replaces the status flags, so the others are carried over.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

void Signal(int event_fd) {
  uint64_t one = 1;
  ssize_t n = ::write(event_fd, &one, sizeof one);
  (void)n;  // already set: the poll returns anyway
}

std::string WriteErrorText(const std::string& connection_text, int err) {
  return "write " + connection_text + ": write: " + ErrnoText(err);
}

void ClearSignal(int event_fd) {
  uint64_t count;
  // One read takes the whole count: three Signals before it leave nothing set after it.
  ssize_t n = ::read(event_fd, &count, sizeof count);
  (void)n;
}

}  // namespace reedrpc::transport
