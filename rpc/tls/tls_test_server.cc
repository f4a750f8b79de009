#include "rpc/tls/tls_test_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace reedrpc::tls::testing {

namespace {

// Every wait of the server, and of ConnectTo, ends after this long.
constexpr int kWaitMs = 10000;

struct CertDir {
  std::string path;
  CertDir() {
    char tmpl[] = "/tmp/rp_tls_certs.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    std::string cmd = std::string(RP_SOURCE_DIR) + "/scripts/make-test-certs.sh " + path;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the certificates");
  }
  ~CertDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Waits for `fd` to be readable; false when `stop` is signalled or the wait
// runs out first.
bool WaitReadable(int fd, int stop) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  int r = poll(p, 2, kWaitMs);
  return r > 0 && p[1].revents == 0 && p[0].revents != 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // SO_SNDTIMEO bounds it
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and drops what the client sends until it closes, bounded; how many
// bytes it dropped.
size_t WaitClosed(int fd, int stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  char buf[4096];
  size_t total = 0;
  while (std::chrono::steady_clock::now() < until && WaitReadable(fd, stop)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

std::string Reason() {
  unsigned long err = ERR_peek_error();
  const char* r = err ? ERR_reason_error_string(err) : nullptr;
  return r ? r : "?";
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  auto alpn = *static_cast<ServerOptions::Alpn*>(arg);
  if (alpn == ServerOptions::Alpn::kNone) return SSL_TLSEXT_ERR_NOACK;
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (alpn == ServerOptions::Alpn::kH2 &&
      SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) ==
          OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// One server connection over memory BIOs, so that the test can send the
// records it makes in any shape.
struct Conn {
  SSL* ssl;
  BIO* in;
  BIO* out;
  int fd;
  int stop;

  std::string TakeOut() {
    std::string bytes;
    while (size_t pending = BIO_ctrl_pending(out)) {
      size_t old = bytes.size();
      bytes.resize(old + pending);
      BIO_read(out, bytes.data() + old, static_cast<int>(pending));
    }
    return bytes;
  }
  // What the client sent next; false at its end, on stop or after the wait.
  bool Read() {
    char buf[16384];
    if (!WaitReadable(fd, stop)) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in, buf, static_cast<int>(n));
    return true;
  }
  bool Write(std::string_view plain) {
    size_t n = 0;
    return plain.empty() || SSL_write_ex(ssl, plain.data(), plain.size(), &n) == 1;
  }
};

SSL_CTX* NewServerContext(ServerOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (o.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, o.min_version);
  SSL_CTX_set_max_proto_version(ctx, o.max_version);
  SSL_CTX_use_certificate_chain_file(ctx, CertPath(o.cert + ".pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, CertPath(o.cert + ".key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &o.alpn);
  if (o.require_client_cert) {
    SSL_CTX_load_verify_locations(ctx, CertPath("ca.pem").c_str(), nullptr);
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(CertPath("ca.pem").c_str()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// Counts the KeyUpdate messages the client sends (in the int at `arg`).
void CountKeyUpdates(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                     void* arg) {
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
    ++*static_cast<int*>(arg);
  }
}

// Echoes what the client sends until it ends, and says how it ended.
std::string Echo(Conn& c) {
  for (int i = 0; i < 100000; ++i) {
    if (!c.Read()) return "eof";
    std::string got;
    for (;;) {
      char buf[16384];
      size_t n = 0;
      if (SSL_read_ex(c.ssl, buf, sizeof buf, &n) == 1) {
        got.append(buf, n);
        continue;
      }
      int e = SSL_get_error(c.ssl, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return "close_notify";
      if (e != SSL_ERROR_WANT_READ) return "error: " + Reason();
      break;
    }
    if (!c.Write(got) || !SendAll(c.fd, c.TakeOut())) return "write failed";
  }
  return "echoed enough";
}

}  // namespace

std::string CertPath(std::string_view name) {
  static const CertDir dir;
  return dir.path + "/" + std::string(name);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  CertPath("ca.pem");  // the certificates are made before the thread starts
  stop_ = transport::Fd(eventfd(0, EFD_CLOEXEC));
  listener_ = transport::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener_.get(), 4) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on the loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TestServer::~TestServer() {
  transport::Signal(stop_.get());
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::Outcome() {
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

void TestServer::Serve() {
  if (!WaitReadable(listener_.get(), stop_.get())) {
    outcome_ = "no connection";
    return;
  }
  transport::Fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  timeval tv{kWaitMs / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  switch (options_.speak) {
    case ServerOptions::Speak::kClose: {
      // Closing with the ClientHello unread would reset the connection.
      char buf[16384];
      if (WaitReadable(fd.get(), stop_.get())) (void)recv(fd.get(), buf, sizeof buf, 0);
      outcome_ = "closed";
      return;
    }
    case ServerOptions::Speak::kSilent:
      outcome_ = "silent, read " + std::to_string(WaitClosed(fd.get(), stop_.get())) + " bytes";
      return;
    case ServerOptions::Speak::kBytes:
      SendAll(fd.get(), options_.bytes);
      WaitClosed(fd.get(), stop_.get());
      outcome_ = "sent bytes";
      return;
    case ServerOptions::Speak::kTls:
      ServeTls(fd.get());
      return;
  }
}

void TestServer::ServeTls(int fd) {
  SSL_CTX* ctx = NewServerContext(options_);
  SSL* ssl = SSL_new(ctx);
  Conn c{ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()), fd, stop_.get()};
  BIO_set_mem_eof_return(c.in, -1);
  SSL_set_bio(ssl, c.in, c.out);
  SSL_set_accept_state(ssl);
  auto finish = [&](std::string outcome) {
    outcome_ = std::move(outcome);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };

  // The handshake. Its last bytes stay in `out` until the greeting joins them.
  bool done = false;
  for (int i = 0; i < 100 && !done; ++i) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
      break;
    }
    bool more = SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ;
    std::string reason = more ? "" : Reason();
    SendAll(fd, c.TakeOut());
    if (!more) {
      WaitClosed(fd, stop_.get());
      return finish("handshake failed: " + reason);
    }
    if (!c.Read()) return finish("eof in the handshake");
  }
  if (!done) return finish("handshake did not end");

  using Then = ServerOptions::Then;
  int key_updates = 0;
  SSL_set_msg_callback(ssl, CountKeyUpdates);
  SSL_set_msg_callback_arg(ssl, &key_updates);
  if (options_.then == Then::kKeyUpdate) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
  if (options_.then == Then::kRenegotiate) {
    SSL_renegotiate(ssl);
    SSL_do_handshake(ssl);  // writes the HelloRequest
  }
  c.Write(options_.greeting);
  std::string wire = c.TakeOut();
  switch (options_.then) {
    case Then::kEcho:
    case Then::kKeyUpdate:
    case Then::kRenegotiate: {
      SendAll(fd, wire);
      std::string ended = Echo(c);
      return finish(ended + ", key updates read: " + std::to_string(key_updates));
    }
    case Then::kCloseNotify:
      SSL_shutdown(ssl);
      SendAll(fd, wire + c.TakeOut());
      WaitClosed(fd, stop_.get());
      return finish("sent close_notify");
    case Then::kTruncate:
    case Then::kCorrupt: {
      c.Write("the second record");
      std::string record = c.TakeOut();
      if (options_.then == Then::kTruncate) {
        record.resize(record.size() / 2);
      } else {
        record.back() = static_cast<char>(record.back() ^ 1);
      }
      SendAll(fd, wire + record);
      shutdown(fd, SHUT_WR);
      WaitClosed(fd, stop_.get());
      return finish("sent a broken record");
    }
    case Then::kCloseTcp:
      SendAll(fd, wire);
      shutdown(fd, SHUT_WR);
      WaitClosed(fd, stop_.get());
      return finish("closed");
  }
}

transport::Fd ConnectTo(int port) {
  transport::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return transport::Fd();
  }
  pollfd p{fd.get(), POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (poll(&p, 1, kWaitMs) != 1 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    return transport::Fd();
  }
  return fd;
}

}  // namespace reedrpc::tls::testing
