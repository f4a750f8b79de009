// The TLS tests' certificates and their server: one OpenSSL server
// connection on a loopback port, on a thread of its own, that plays one
// part (a good server, a refusing one, one that never answers, one that
// breaks its stream) and ends by itself: every wait it makes is bounded.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/transport/socket.h"

namespace reedrpc::tls::testing {

// The path of one of scripts/make-test-certs.sh's files ("ca.pem"), made
// once per test process into a temporary folder removed at exit.
std::string CertPath(std::string_view name);
std::string ReadFile(const std::string& path);

struct ServerOptions {
  enum class Speak {
    kTls,     // a TLS server, as below
    kSilent,  // accepts and never sends a byte
    kBytes,   // sends `bytes` and nothing more
    kClose,   // reads the ClientHello and closes
  } speak = Speak::kTls;
  std::string bytes;
  int silent_ms = 10000;  // how long the silent one waits for the client to close

  std::string cert = "server";  // <cert>.pem and <cert>.key
  enum class Alpn {
    kH2,      // selects "h2"
    kNone,    // selects nothing and says nothing
    kRefuse,  // answers the offer with no_application_protocol
  } alpn = Alpn::kH2;
  bool require_client_cert = false;  // issued by ca.pem
  int max_version = TLS1_3_VERSION;
  int min_version = TLS1_2_VERSION;

  // Sent once the handshake is done, in the same write as the handshake's
  // last bytes.
  std::string greeting = "hello from the server";
  enum class Then {
    kEcho,         // answers every byte it reads with the same
    kKeyUpdate,    // asks for a key update before the greeting, then echoes
    kRenegotiate,  // asks to renegotiate (TLS 1.2) before the greeting, then echoes
    kCloseNotify,  // close_notify after the greeting
    kTruncate,     // a second record cut in half, then the end of the stream
    kCorrupt,      // a second record with its last byte changed
    kCloseTcp,     // the end of the stream after the greeting, no close_notify
  } then = Then::kEcho;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the connection to end (the server's waits are bounded) and
  // says how it ended: "close_notify", "eof", "handshake failed: ...".
  // After an echo, the count of the client's KeyUpdate messages follows
  // (", key updates read: 1").
  std::string Outcome();

 private:
  void Serve();
  void ServeTls(int fd);

  ServerOptions options_;
  transport::Fd listener_;
  transport::Fd stop_;  // an eventfd: the destructor's signal to stop at once
  int port_ = 0;
  std::string outcome_;
  std::thread thread_;
};

// A TLS server (server.pem) in front of a plaintext HTTP/2 one on the
// loopback, a ScriptedPeer say: each connection it accepts is relayed both
// ways on a thread of its own, each of the backend's frames in a record of
// its own, and the first `breaches` connections are broken as `breach`
// says. Every wait it makes is bounded.
struct FrontOptions {
  enum class Breach {
    kNone,
    kSplitBytes,         // every byte of the records in a send of its own
    kCloseNotifyInData,  // the first half of the first DATA frame, then close_notify
    kTruncateInData,     // the first DATA frame's record cut in half, then the end of the stream
    kPingFlood,          // after the backend's SETTINGS, PINGs without end; the client is not read
  } breach = Breach::kNone;
  int breaches = 1;
};

class TlsFront {
 public:
  TlsFront(int backend_port, FrontOptions options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // What the ping flood sent before the client stopped reading.
  size_t flooded() const { return flooded_; }

 private:
  void Accept();
  void Relay(int index, int fd);

  int backend_port_;
  FrontOptions options_;
  ServerOptions server_;  // a good server's certificate and ALPN
  SSL_CTX* ctx_ = nullptr;
  transport::Fd listener_;
  transport::Fd stop_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<size_t> flooded_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

// A non-blocking socket connected to 127.0.0.1:port.
transport::Fd ConnectTo(int port);

}  // namespace reedrpc::tls::testing
