// Thin helpers over POSIX sockets: an owning descriptor, address texts, and
// error texts in the form the connection errors use.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

namespace reedrpc::transport {

// Owns a file descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// "127.0.0.1:50051" or "[::1]:50051".
std::string AddressText(const sockaddr* addr, socklen_t len);
// "tcp 127.0.0.1:40000->127.0.0.1:50051" for a connected socket.
std::string ConnectionText(int fd);
// The system's message for an errno value, in lower case.
std::string ErrnoText(int err);
// "write <connection>: write: <errno text>", the text of a failed write.
std::string WriteErrorText(const std::string& connection_text, int err);

bool SetBlocking(int fd, bool blocking);

// An eventfd that wakes a poll: Signal sets it (a poll watching it returns),
// ClearSignal clears it. Neither waits.
void Signal(int event_fd);
void ClearSignal(int event_fd);

}  // namespace reedrpc::transport
