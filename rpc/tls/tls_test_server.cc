/*
 * Runs one end of a loopback connection on background threads and drives OpenSSL through memory
 * BIOs, so that records can be split, cut or altered between encryption and the socket. Received
 * bytes go into the SSL's input BIO, and what the SSL produces is taken from its output BIO and
 * sent by hand. TestServer plays a single scripted connection and keeps its outcome until the
 * thread is joined; TlsFront accepts several and relays them to a plaintext backend on threads
 * that share one SSL_CTX. An eventfd watched beside the sockets ends the waits early, so
 * destructors signal it before they join.
 */
#include "rpc/tls/tls_test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Owns a fresh temporary folder that the script fills. A failure in either step throws, so a
// constructed object has had its script exit with status 0.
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
    // The error_code overload reports a failed removal here instead of throwing, which would
    // terminate the process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Waits for `fd` to be readable; false when `stop` is signalled or the wait
// runs out first.
bool WaitReadable(int fd, int stop, int ms = kWaitMs) {
  // The stop descriptor is polled beside the socket and wins when both are ready. A hangup or
  // error also sets revents, so true can mean that the next recv will report the end.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  int r = poll(p, 2, ms);
  return r > 0 && p[1].revents == 0 && p[0].revents != 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // kill the test process. A send may take part of the bytes, hence the loop.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // SO_SNDTIMEO bounds it
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and drops what the client sends until it closes, or for `ms` at
// most; how many bytes it dropped.
size_t WaitClosed(int fd, int stop, int ms = kWaitMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  size_t total = 0;
  while (std::chrono::steady_clock::now() < until && WaitReadable(fd, stop, ms)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

// A socket listening on an ephemeral port of 127.0.0.1, and the port.
transport::Fd Listen(int& port) {
  transport::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so bind picks a free one, and getsockname then writes the chosen port
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on the loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Takes the oldest error of this thread's OpenSSL queue and leaves it there; "?" when the queue is
// empty or the code has no text.
std::string Reason() {
  unsigned long err = ERR_peek_error();
  const char* r = err ? ERR_reason_error_string(err) : nullptr;
  return r ? r : "?";
}

// OpenSSL calls this when the client offers ALPN. `arg` points into the ServerOptions given to
// NewServerContext, so those options must outlive the context.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  auto alpn = *static_cast<ServerOptions::Alpn*>(arg);
  if (alpn == ServerOptions::Alpn::kNone) return SSL_TLSEXT_ERR_NOACK;
  // The protocol list is in wire form, a length byte before each name. It is static because `*out`
  // may point into it after the return.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (alpn == ServerOptions::Alpn::kH2 &&
      SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) ==
          OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  // Reached for kRefuse, and also for kH2 when the client's offer does not include "h2".
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// One server connection over memory BIOs, so that the test can send the
// records it makes in any shape.
struct Conn {
  SSL* ssl;
  // `in` holds client bytes that the SSL has yet to read, `out` holds records that have yet to be
  // sent. The SSL owns both after SSL_set_bio; the descriptors are borrowed.
  BIO* in;
  BIO* out;
  int fd;
  int stop;

  // Empties `out`. Nothing the SSL writes reaches the client until a caller sends what this
  // returns.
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
  // Encrypts into `out` without sending. Empty text counts as success and makes no record.
  bool Write(std::string_view plain) {
    size_t n = 0;
    return plain.empty() || SSL_write_ex(ssl, plain.data(), plain.size(), &n) == 1;
  }
};

// The server's side of the handshake; its last bytes are left in `out`.
// Empty when it succeeded, else how it failed.
std::string Handshake(Conn& c) {
  // Each round runs the SSL until it needs more input, sends what it produced and reads once, so
  // 100 rounds bound a client that trickles its bytes.
  for (int i = 0; i < 100; ++i) {
    // SSL_get_error looks at the thread's error queue, so an old entry could make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) return "";
    bool more = SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ;
    std::string reason = more ? "" : Reason();
    // On failure this carries the alert, if the SSL made one. The wait below lets the client read
    // it, since closing with unread input could reset the connection.
    SendAll(c.fd, c.TakeOut());
    if (!more) {
      WaitClosed(c.fd, c.stop);
      return "handshake failed: " + reason;
    }
    if (!c.Read()) return "eof in the handshake";
  }
  return "handshake did not end";
}

// The context keeps a pointer to `o.alpn`, not a copy, so `o` must stay in place as long as the
// context is used. The caller frees the result.
SSL_CTX* NewServerContext(ServerOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Recent OpenSSL refuses TLS 1.0 and 1.1 at its default security level, so the lower minimum
  // alone would not enable them.
  if (o.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, o.min_version);
  SSL_CTX_set_max_proto_version(ctx, o.max_version);
  SSL_CTX_use_certificate_chain_file(ctx, CertPath(o.cert + ".pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, CertPath(o.cert + ".key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &o.alpn);
  if (o.require_client_cert) {
    SSL_CTX_load_verify_locations(ctx, CertPath("ca.pem").c_str(), nullptr);
    // This list only tells the client which issuers are acceptable; the locations loaded above are
    // what its certificate is verified against. The context takes ownership of the list.
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(CertPath("ca.pem").c_str()));
    // SSL_VERIFY_PEER alone would let a client without a certificate through.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// Counts the KeyUpdate messages the client sends (in the int at `arg`).
void CountKeyUpdates(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                     void* arg) {
  // A zero write_p marks a received message, and the first byte of a handshake message is its
  // type.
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
    // Reads until the SSL has no whole record left. One recv may bring several, and poll would not
    // report those already moved into `in`.
    for (;;) {
      char buf[16384];
      size_t n = 0;
      if (SSL_read_ex(c.ssl, buf, sizeof buf, &n) == 1) {
        got.append(buf, n);
        continue;
      }
      // SSL_read_ex returns 0 on failure, hence the literal 0. WANT_READ means that `in` has run
      // dry, which is the normal way out of this loop.
      int e = SSL_get_error(c.ssl, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return "close_notify";
      if (e != SSL_ERROR_WANT_READ) return "error: " + Reason();
      break;
    }
    // Sends even when `got` is empty, because reading can itself make the SSL produce output, such
    // as the answer to a KeyUpdate.
    if (!c.Write(got) || !SendAll(c.fd, c.TakeOut())) return "write failed";
  }
  return "echoed enough";
}

}  // namespace

// The static folder is made by the first call, under the language's thread-safe initialization; if
// that throws, the next call tries again. The name is not checked for existence.
std::string CertPath(std::string_view name) {
  static const CertDir dir;
  return dir.path + "/" + std::string(name);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The thread starts last because Serve uses the listener and the eventfd at once. Making the
// certificates here also lets a failure reach the caller; an exception leaving the thread would
// terminate the process.
TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  CertPath("ca.pem");  // the certificates are made before the thread starts
  stop_ = transport::Fd(eventfd(0, EFD_CLOEXEC));
  listener_ = Listen(port_);
  thread_ = std::thread([this] { Serve(); });
}

TestServer::~TestServer() {
  transport::Signal(stop_.get());
  if (thread_.joinable()) thread_.join();
}

// The join is what makes `outcome_` readable without a lock. Later calls skip it and return the
// same text.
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
  // 10000 ms becomes 10 seconds. Reads are bounded by poll, but a blocking send to a client that
  // stopped reading is bounded by this alone.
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
      outcome_ = "silent, read " +
                 std::to_string(WaitClosed(fd.get(), stop_.get(), options_.silent_ms)) + " bytes";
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
  // Makes an empty input BIO mean "retry" instead of end of file, which is what gives Handshake
  // and Echo their WANT_READ.
  BIO_set_mem_eof_return(c.in, -1);
  // The SSL takes over both BIOs, so SSL_free in `finish` releases them too.
  SSL_set_bio(ssl, c.in, c.out);
  SSL_set_accept_state(ssl);
  auto finish = [&](std::string outcome) {
    outcome_ = std::move(outcome);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };

  // The handshake. Its last bytes stay in `out` until the greeting joins them.
  if (std::string failed = Handshake(c); !failed.empty()) return finish(failed);

  using Then = ServerOptions::Then;
  int key_updates = 0;
  // Installed after the handshake, so the count covers later messages only.
  SSL_set_msg_callback(ssl, CountKeyUpdates);
  SSL_set_msg_callback_arg(ssl, &key_updates);
  // This only schedules the message; the next SSL_write_ex, normally the greeting's, puts it out
  // ahead of its own data.
  if (options_.then == Then::kKeyUpdate) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
  if (options_.then == Then::kRenegotiate) {
    SSL_renegotiate(ssl);
    SSL_do_handshake(ssl);  // writes the HelloRequest
  }
  c.Write(options_.greeting);
  // Holds the handshake's last bytes, any request made above and the greeting, so that they leave
  // in one send.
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
        // The record header still announces the full length. For example, under TLS 1.3 with a
        // 16-byte tag the 17 characters make 5 + 17 + 1 + 16 = 39 bytes, of which 19 are sent.
        record.resize(record.size() / 2);
      } else {
        // Flipping one bit keeps the length right but makes the record fail its integrity check.
        record.back() = static_cast<char>(record.back() ^ 1);
      }
      SendAll(fd, wire + record);
      // Ends only the sending side: the client sees the end of the stream after these bytes, while
      // the server can still read until the client closes.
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

namespace {

using Breach = FrontOptions::Breach;

// Sends one of the backend's frames to the client in a record of its own,
// or breaks the stream there as `breach` says; false once the connection
// is to end.
bool Forward(Conn& c, std::string_view frame, Breach breach, std::atomic<size_t>& flooded) {
  // An HTTP/2 frame header is a 3-byte length, then the type: 0 is DATA, 4 is SETTINGS.
  // RelayFrames passes whole frames, so this byte exists.
  const uint8_t type = static_cast<uint8_t>(frame[3]);
  if ((breach == Breach::kCloseNotifyInData || breach == Breach::kTruncateInData) && type == 0) {
    std::string record;
    if (breach == Breach::kCloseNotifyInData) {
      // The record itself is valid but the frame inside is not complete: of a 109-byte frame, 54
      // bytes arrive before the close_notify.
      c.Write(frame.substr(0, frame.size() / 2));
      SSL_shutdown(c.ssl);
      record = c.TakeOut();
    } else {
      c.Write(frame);
      record = c.TakeOut();
      record.resize(record.size() / 2);
    }
    SendAll(c.fd, record);
    shutdown(c.fd, SHUT_WR);
    WaitClosed(c.fd, c.stop);
    return false;
  }
  if (!c.Write(frame)) return false;
  std::string wire = c.TakeOut();
  if (breach == Breach::kSplitBytes) {
    // TCP_NODELAY, set in Relay, keeps the kernel from holding these single bytes back to merge
    // them.
    for (size_t at = 0; at < wire.size(); ++at) {
      if (!SendAll(c.fd, std::string_view(wire).substr(at, 1))) return false;
    }
    return true;
  }
  if (!SendAll(c.fd, wire)) return false;
  if (breach != Breach::kPingFlood || type != 4) return true;
  // PINGs, 512 to a write, until the client has not read for a second
  // (SO_SNDTIMEO), or 256 MiB; then what it sends is read and dropped.
  std::string pings;
  // One PING is 9 header bytes (length 8, type 6, no flags, stream 0) and 8 of payload. The
  // explicit 17 is needed because of the zero bytes, and 512 of them make 8704 bytes.
  for (int i = 0; i < 512; ++i) pings += std::string("\0\0\x08\x06\0\0\0\0\0flooding", 17);
  for (size_t sent = 0; sent < (size_t{256} << 20); sent += pings.size()) {
    if (!c.Write(pings) || !SendAll(c.fd, c.TakeOut())) break;
    // Updated after a batch has been sent whole, so a batch that timed out midway is not counted.
    flooded = sent + pings.size();
  }
  WaitClosed(c.fd, c.stop);
  return false;
}

// Relays between the client and the backend until either ends, the
// backend's bytes a whole frame at a time.
void RelayFrames(Conn& c, int backend, Breach breach, std::atomic<size_t>& flooded) {
  // Keeps the tail of a frame whose remaining bytes have not arrived yet.
  std::string from_backend;
  for (int i = 0; i < 1000000; ++i) {
    pollfd p[3] = {{c.fd, POLLIN, 0}, {backend, POLLIN, 0}, {c.stop, POLLIN, 0}};
    if (poll(p, 3, kWaitMs) <= 0 || p[2].revents != 0) return;
    char buf[16384];
    if (p[0].revents != 0) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      BIO_write(c.in, buf, static_cast<int>(n));
      std::string plain;
      size_t got = 0;
      while (SSL_read_ex(c.ssl, buf, sizeof buf, &got) == 1) plain.append(buf, got);
      // The client also gets what the SSL produced while reading. An empty string makes SendAll
      // succeed without a send.
      if (!SendAll(backend, plain) || !SendAll(c.fd, c.TakeOut())) return;
      // Anything but WANT_READ, a close_notify included, ends the relay, after the text read
      // before it has gone to the backend.
      if (SSL_get_error(c.ssl, 0) != SSL_ERROR_WANT_READ) return;
    }
    if (p[1].revents != 0) {
      ssize_t n = recv(backend, buf, sizeof buf, 0);
      if (n <= 0) return;
      from_backend.append(buf, static_cast<size_t>(n));
      while (from_backend.size() >= 9) {
        auto at = [&](int k) { return size_t{static_cast<uint8_t>(from_backend[k])}; };
        // The length is 24 bits, high byte first, and excludes the header: bytes 0, 1, 2 give 258,
        // so 267 in all. The cast in `at` stops bytes above 127 from turning negative.
        size_t size = 9 + (at(0) << 16 | at(1) << 8 | at(2));
        if (from_backend.size() < size) break;
        if (!Forward(c, std::string_view(from_backend).substr(0, size), breach, flooded)) return;
        from_backend.erase(0, size);
      }
    }
  }
}

}  // namespace

TlsFront::TlsFront(int backend_port, FrontOptions options)
    : backend_port_(backend_port), options_(options) {
  CertPath("ca.pem");
  // The relays share this context, which points into `server_`; as a member that outlives them.
  ctx_ = NewServerContext(server_);
  stop_ = transport::Fd(eventfd(0, EFD_CLOEXEC));
  listener_ = Listen(port_);
  acceptor_ = std::thread([this] { Accept(); });
}

// The acceptor is joined first so that `relays_` can no longer grow while it is walked. The
// context is released once no relay is using it.
TlsFront::~TlsFront() {
  transport::Signal(stop_.get());
  acceptor_.join();
  for (auto& t : relays_) t.join();
  SSL_CTX_free(ctx_);
}

void TlsFront::Accept() {
  // Each wait ends after kWaitMs, and so does the front once none came.
  for (int i = 0; i < 64 && WaitReadable(listener_.get(), stop_.get()); ++i) {
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Numbers connections in the order of acceptance, which decides in Relay which of them are
    // broken.
    int index = accepted_++;
    std::lock_guard<std::mutex> lock(mu_);
    relays_.emplace_back([this, index, fd] { Relay(index, fd); });
  }
}

// Takes ownership of `raw` at once, so the client's socket is closed however the relay ends.
void TlsFront::Relay(int index, int raw) {
  transport::Fd fd(raw);
  const Breach breach = index < options_.breaches ? options_.breach : Breach::kNone;
  // The flood takes a send blocked for one second as the sign that the client stopped reading;
  // otherwise the limit is 10 seconds.
  timeval tv{breach == Breach::kPingFlood ? 1 : kWaitMs / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  transport::Fd backend = ConnectTo(backend_port_);
  // ConnectTo returns a non-blocking socket, on which SendAll would take a full buffer for a
  // failure, so it is made blocking with a send timeout.
  int flags = fcntl(backend.get(), F_GETFL);
  fcntl(backend.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval backend_tv{kWaitMs / 1000, 0};
  setsockopt(backend.get(), SOL_SOCKET, SO_SNDTIMEO, &backend_tv, sizeof backend_tv);

  SSL* ssl = SSL_new(ctx_);
  Conn c{ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()), fd.get(), stop_.get()};
  BIO_set_mem_eof_return(c.in, -1);
  SSL_set_bio(ssl, c.in, c.out);
  SSL_set_accept_state(ssl);
  // There is no greeting to join here, so the handshake's last bytes are sent before relaying
  // starts.
  if (backend.valid() && Handshake(c).empty() && SendAll(fd.get(), c.TakeOut())) {
    RelayFrames(c, backend.get(), breach, flooded_);
  }
  SSL_free(ssl);
}

// Gives an empty Fd when the connection is refused, fails or takes longer than kWaitMs.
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
  // A socket becomes writable when the connect fails as well, so SO_ERROR has to tell which it
  // was.
  if (poll(&p, 1, kWaitMs) != 1 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    return transport::Fd();
  }
  return fd;
}

}  // namespace reedrpc::tls::testing
