/*
 * Runs unary calls on threads of their own over one end of a socket pair while the calling thread
 * plays the peer on the other end. ClientSide drains that other end on its own thread and counts
 * HEADERS frames, which tells the calling thread when to write the given bytes. OneTransport hands
 * the calls the same connection. Teardown has a fixed order: calls joined, transport closed,
 * reader joined, descriptor closed.
 */
#include "fuzz/service_harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/call/unary_call.h"
#include "rpc/http2/frame_format.h"
#include "rpc/transport/transport.h"

namespace reedrpc::fuzz {
namespace {

// Gives the calls the one transport while it takes streams.
class OneTransport final : public call::TransportSource {
 public:
  explicit OneTransport(std::shared_ptr<transport::Transport> t) : t_(std::move(t)) {}
  bool Closed() override { return false; }
  Result<std::shared_ptr<transport::Transport>> GetTransport(const CallContext&) override {
    if (t_->Usable()) return t_;
    return Status(Code::kUnavailable, "the connection is gone");
  }
  const std::string& authority() const override { return authority_; }
  void CallStarted() override {}
  void CallEnded() override {}

 private:
  std::shared_ptr<transport::Transport> t_;
  const std::string authority_ = "fuzz:1";
};

// Reads what the client sends, counting its HEADERS frames, until EOF.
class ClientSide {
 public:
  explicit ClientSide(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~ClientSide() { thread_.join(); }

  void WaitForHeaders(int n) {
    std::unique_lock lock(mu_);
    // EOF or a read error also ends the wait, since a client that closes before sending n HEADERS
    // would otherwise block it forever.
    cv_.wait(lock, [&] { return headers_ >= n || ended_; });
  }

 private:
  void Run() {
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      in.append(buf, static_cast<size_t>(n));
      size_t pos = 0;
      while (in.size() - pos >= 9) {
        auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
        // The 9-byte frame header starts with a 24-bit big-endian payload length: bytes 00 01 00
        // give 256, so the frame spans 265 bytes and waits until all have arrived.
        uint32_t len = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        if (in.size() - pos < 9 + len) break;
        if (p[3] == static_cast<uint8_t>(http2::FrameType::HEADERS)) {
          std::lock_guard lock(mu_);
          ++headers_;
          cv_.notify_all();
        }
        pos += 9 + len;
      }
      // Keeps a trailing partial frame for the next read to complete.
      in.erase(0, pos);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int headers_ = 0;
  bool ended_ = false;
  // Declared last so that the mutex, condition variable and counters exist before Run starts using
  // them.
  std::thread thread_;
};

}  // namespace

void RunCallsAgainst(std::string_view service_bytes, int calls) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  auto t = transport::Transport::Start(
      transport::Handshake{transport::Fd(sv[0]), http2::SettingsFrame{false, {}}, "", "fuzz"},
      nullptr);
  {
    // The inner scope joins the reader before sv[1] is closed, so Run never reads a closed
    // descriptor.
    ClientSide client(sv[1]);
    OneTransport source(t);
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&] {
        gamemanagerpb::CreateGameRequest req;
        req.kind = "pig";
        gamemanagerpb::CreateGameResponse resp;
        (void)call::RunUnaryCall(source, CallContext(), "/reedparlor.v1.GameManager/CreateGame",
                                 &req, &resp);
      });
    }
    client.WaitForHeaders(calls);
    for (size_t at = 0; at < service_bytes.size();) {
      ssize_t n = ::write(sv[1], service_bytes.data() + at, service_bytes.size() - at);
      if (n <= 0) break;  // the client has closed
      at += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);  // the service is done: the client reads EOF
    for (auto& th : threads) th.join();
    t->Close();  // the client side sees EOF and its reader ends
  }
  ::close(sv[1]);
}

}  // namespace reedrpc::fuzz
