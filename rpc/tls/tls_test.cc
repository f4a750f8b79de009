// The TLS connection security against an OpenSSL server in the test
// process: handshakes that succeed and each refusal's text, the filter in
// both directions with records split at every byte, broken streams, and the
// handshake's deadline and cancellation.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "rpc/tls/client_session.h"
#include "rpc/tls/credentials.h"
#include "rpc/tls/tls_test_server.h"

namespace reedrpc::tls {
namespace {

using testing::CertPath;
using testing::ServerOptions;
using testing::TestServer;
using transport::SecureSession;
using Clock = std::chrono::steady_clock;

constexpr auto kLongWait = std::chrono::seconds(20);

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Credentials TrustingTheCa() {
  Credentials c;
  c.root_certs_file = CertPath("ca.pem");
  return c;
}

Credentials WithClientCert(Credentials c, const std::string& name) {
  c.cert_chain_file = CertPath(name + ".pem");
  c.private_key_file = CertPath(name + ".key");
  return c;
}

std::shared_ptr<transport::ConnectionSecurity> Security(const Credentials& c) {
  auto made = MakeSecurity(c);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
  return made.ok() ? *made : nullptr;
}

// One client connection to a test server: the socket and, once the
// handshake has succeeded, the session.
struct Client {
  transport::Fd fd;
  std::unique_ptr<SecureSession> session;
  Status status;  // the handshake's, or the first broken read's
  std::string plain;
  bool eof = false;

  // Reads the socket once (waiting up to kLongWait) and feeds what came to
  // the session, `step` bytes at a time; false once the stream has ended or
  // broken, or nothing came.
  bool ReadOnce(size_t step = 16384) {
    if (!status.ok() || eof) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, std::chrono::milliseconds(kLongWait).count()) != 1) return false;
    char buf[16384];
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) {
      eof = true;
      status = session->EndOfInput();
      return false;
    }
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(step)) {
      size_t len = std::min<size_t>(step, static_cast<size_t>(n - at));
      status = session->Unprotect(Bytes(std::string_view(buf + at, len)), plain);
      if (!status.ok()) return false;
    }
    return true;
  }
  // Reads until `plain` holds `size` bytes, the stream ends or breaks.
  void ReadUntil(size_t size, size_t step = 16384) {
    for (int i = 0; i < 100000 && plain.size() < size && ReadOnce(step); ++i) {
    }
  }
  void Send(std::string_view bytes) {
    std::string out;
    status = session->Protect(Bytes(bytes), out);
    ASSERT_TRUE(status.ok()) << status.description();
    for (std::string_view rest = out; !rest.empty();) {
      pollfd p{fd.get(), POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, std::chrono::milliseconds(kLongWait).count()), 1);
      ssize_t n = send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
};

Client Connect(const transport::ConnectionSecurity& security, const TestServer& server,
               std::string_view host, SteadyTime deadline = Clock::now() + kLongWait,
               int cancel_fd = -1) {
  Client c;
  c.fd = testing::ConnectTo(server.port());
  EXPECT_TRUE(c.fd.valid());
  auto made = security.Handshake(c.fd.get(), host, server.address(), deadline, cancel_fd);
  if (!made.ok()) {
    c.status = *made.error().status();
    return c;
  }
  c.session = std::move(made).value();
  // What came with the end of the handshake is handed over first.
  c.status = c.session->Unprotect({}, c.plain);
  return c;
}

// What a user sees of a connection: the handshake's failure, or a read's
// (the server's late refusal of our certificate over TLS 1.3), or, when all
// is well, the server's greeting.
std::string FirstWords(const transport::ConnectionSecurity& security, const TestServer& server,
                       std::string_view host, std::string_view greeting) {
  Client c = Connect(security, server, host);
  if (c.session) c.ReadUntil(greeting.size());
  if (!c.status.ok()) return c.status.description();
  return c.plain;
}

TEST(TlsHandshake, SucceedsOrFailsWithItsReasonInWords) {
  const std::string hello = "hello from the server";
  const auto other_ca = [] {
    Credentials c;
    c.root_certs_file = CertPath("other-ca.pem");
    return c;
  };
  const auto overridden = [] {
    Credentials c = TrustingTheCa();
    c.server_name_override = "reed.test";
    return c;
  };
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  using Alpn = ServerOptions::Alpn;
  using Speak = ServerOptions::Speak;
  struct Case {
    const char* name;
    ServerOptions server;
    Credentials creds;
    std::string host;
    std::string want;  // the greeting, or the text after "tls handshake with <address>: "
  };
  const int v12 = TLS1_2_VERSION;
  ServerOptions mtls13;
  mtls13.require_client_cert = true;
  ServerOptions mtls12 = mtls13;
  mtls12.max_version = v12;
  const Case cases[] = {
      {"tls 1.3", {}, TrustingTheCa(), "reed.test", hello},
      {"tls 1.2", {.max_version = v12}, TrustingTheCa(), "reed.test", hello},
      {"second name", {}, TrustingTheCa(), "www.reed.test", hello},
      {"name override", {}, overridden(), "127.0.0.1", hello},
      {"mutual tls 1.3", mtls13, WithClientCert(TrustingTheCa(), "client"), "reed.test", hello},
      {"mutual tls 1.2", mtls12, WithClientCert(TrustingTheCa(), "client"), "reed.test", hello},
      {"roots of another ca",
       {},
       other_ca(),
       "reed.test",
       "certificate signed by unknown authority"},
      {"system roots", {}, Credentials{}, "reed.test", "certificate signed by unknown authority"},
      {"name not in the certificate",
       {},
       TrustingTheCa(),
       "c.test",
       "certificate is valid for reed.test, www.reed.test, not c.test"},
      {"address not in the certificate",
       {},
       TrustingTheCa(),
       "127.0.0.1",
       "certificate is valid for reed.test, www.reed.test, not 127.0.0.1"},
      {"expired",
       {.cert = "expired"},
       TrustingTheCa(),
       "reed.test",
       "certificate has expired or is not yet valid"},
      {"no alpn",
       {.alpn = Alpn::kNone},
       TrustingTheCa(),
       "reed.test",
       "server did not select ALPN protocol \"h2\""},
      {"alpn refused",
       {.alpn = Alpn::kRefuse},
       TrustingTheCa(),
       "reed.test",
       "server did not select ALPN protocol \"h2\""},
      {"no client cert, tls 1.3", mtls13, TrustingTheCa(), "reed.test",
       "server refused the client certificate"},
      {"no client cert, tls 1.2", mtls12, TrustingTheCa(), "reed.test",
       "server refused the client certificate"},
      {"untrusted client cert, tls 1.3", mtls13, WithClientCert(TrustingTheCa(), "stranger"),
       "reed.test", "server refused the client certificate"},
      {"untrusted client cert, tls 1.2", mtls12, WithClientCert(TrustingTheCa(), "stranger"),
       "reed.test", "server refused the client certificate"},
      {"tls 1.1 server",
       {.max_version = TLS1_1_VERSION, .min_version = TLS1_1_VERSION},
       TrustingTheCa(),
       "reed.test",
       "server supports no TLS version from 1.2 up"},
      {"http/2 plaintext server",
       {.speak = Speak::kBytes, .bytes = settings},
       TrustingTheCa(),
       "reed.test",
       "server did not speak TLS"},
      {"http/1.1 server",
       {.speak = Speak::kBytes, .bytes = "HTTP/1.1 400 Bad Request\r\n\r\n"},
       TrustingTheCa(),
       "reed.test",
       "server did not speak TLS"},
      {"empty host",
       {.speak = Speak::kSilent},
       TrustingTheCa(),
       "",
       "cannot use \"\" as a server name"},
      {"server closes after the ClientHello",
       {.speak = Speak::kClose},
       TrustingTheCa(),
       "reed.test",
       "server closed the connection during the handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto security = Security(c.creds);
    ASSERT_TRUE(security);
    EXPECT_EQ(security->scheme(), "https");
    TestServer server(c.server);
    std::string want =
        c.want == hello ? hello : "tls handshake with " + server.address() + ": " + c.want;
    EXPECT_EQ(FirstWords(*security, server, c.host, hello), want);
  }
}

TEST(TlsHandshake, NegotiatesTheVersionTheServerOffers) {
  auto security = Security(TrustingTheCa());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TestServer server({.max_version = version});
    Client c = Connect(*security, server, "reed.test");
    ASSERT_TRUE(c.session) << c.status.description();
    EXPECT_EQ(static_cast<ClientSession&>(*c.session).version(),
              version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
  }
}

// Over TLS 1.2 the server's last handshake bytes and its first record leave
// in one write and are read by the handshake's last read: they wait in the
// session, and the first Unprotect({}) gives them.
TEST(TlsHandshake, BytesPastTheHandshakeComeOutOfTheFirstUnprotect) {
  auto security = Security(TrustingTheCa());
  TestServer server({.max_version = TLS1_2_VERSION});
  Client c = Connect(*security, server, "reed.test");
  ASSERT_TRUE(c.session) << c.status.description();
  EXPECT_TRUE(c.status.ok());
  EXPECT_EQ(c.plain, "hello from the server");
}

TEST(TlsHandshake, ServerThatNeverAnswersEndsAtTheDeadline) {
  auto security = Security(TrustingTheCa());
  TestServer server({.speak = ServerOptions::Speak::kSilent});
  auto start = Clock::now();
  Client c = Connect(*security, server, "reed.test", start + std::chrono::milliseconds(300));
  auto took = Clock::now() - start;
  EXPECT_FALSE(c.session);
  EXPECT_TRUE(c.status.Is(Code::kDeadlineExceeded));
  EXPECT_EQ(c.status.description(),
            "tls handshake with " + server.address() + ": context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(TlsHandshake, ReadableCancelFdAbandonsIt) {
  auto security = Security(TrustingTheCa());
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "signalled before" : "signalled while waiting");
    TestServer server({.speak = ServerOptions::Speak::kSilent});
    transport::Fd cancel(eventfd(0, EFD_CLOEXEC));
    if (before) transport::Signal(cancel.get());
    std::thread signaller([&] {
      if (before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      transport::Signal(cancel.get());
    });
    auto start = Clock::now();
    Client c =
        Connect(*security, server, "reed.test", start + std::chrono::seconds(60), cancel.get());
    auto took = Clock::now() - start;
    signaller.join();
    EXPECT_FALSE(c.session);
    EXPECT_TRUE(c.status.Is(Code::kCanceled));
    EXPECT_EQ(c.status.description(),
              "tls handshake with " + server.address() + ": context canceled");
    EXPECT_LT(took, std::chrono::seconds(10));
    // Abandoned before the handshake began: the server saw no ClientHello.
    c.fd.Reset();
    if (before) EXPECT_EQ(server.Outcome(), "silent, read 0 bytes");
  }
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Several records (a greeting of 40000 bytes is three), fed to Unprotect one
// byte at a time, so that every record is split at every byte; then the
// same the other way, through the server's echo.
TEST(TlsSession, RecordsSplitAtEveryByteAreReassembled) {
  auto security = Security(TrustingTheCa());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    const std::string greeting = Pattern(40000, version);
    TestServer server({.max_version = version, .greeting = greeting});
    Client c = Connect(*security, server, "reed.test");
    ASSERT_TRUE(c.session) << c.status.description();
    c.ReadUntil(greeting.size(), 1);
    ASSERT_TRUE(c.status.ok()) << c.status.description();
    EXPECT_TRUE(c.plain == greeting);

    const std::string request = Pattern(50000, version + 1);
    c.plain.clear();
    c.Send(request.substr(0, 7));
    c.Send(request.substr(7));
    c.ReadUntil(request.size(), 1);
    ASSERT_TRUE(c.status.ok()) << c.status.description();
    EXPECT_TRUE(c.plain == request);

    std::string bye;
    c.session->Close(bye);
    EXPECT_FALSE(bye.empty());
    ASSERT_EQ(send(c.fd.get(), bye.data(), bye.size(), MSG_NOSIGNAL), (ssize_t)bye.size());
    EXPECT_EQ(server.Outcome(), "close_notify, key updates read: 0");
    std::string after;
    EXPECT_EQ(c.session->Protect(Bytes("late"), after).description(),
              "tls session with " + server.address() + ": use of ended session");
  }
}

// What the server starts after the handshake is answered by the session of
// its own accord: a TLS 1.3 key update with the next write, before the
// caller's bytes; a TLS 1.2 renegotiation (which HTTP/2 forbids) with a
// refusal at once, which the next Protect hands over.
TEST(TlsSession, ServerInitiatedMessagesAreAnswered) {
  using Then = ServerOptions::Then;
  auto security = Security(TrustingTheCa());
  {
    SCOPED_TRACE("key update");
    TestServer server({.greeting = "new keys", .then = Then::kKeyUpdate});
    Client c = Connect(*security, server, "reed.test");
    ASSERT_TRUE(c.session) << c.status.description();
    c.ReadUntil(8);
    ASSERT_EQ(c.plain, "new keys");
    c.plain.clear();
    c.Send("echo me");
    c.ReadUntil(7);
    EXPECT_TRUE(c.status.ok()) << c.status.description();
    EXPECT_EQ(c.plain, "echo me");
    std::string bye;
    c.session->Close(bye);
    ASSERT_EQ(send(c.fd.get(), bye.data(), bye.size(), MSG_NOSIGNAL), (ssize_t)bye.size());
    EXPECT_EQ(server.Outcome(), "close_notify, key updates read: 1");
  }
  {
    SCOPED_TRACE("renegotiation");
    TestServer server(
        {.max_version = TLS1_2_VERSION, .greeting = "again?", .then = Then::kRenegotiate});
    Client c = Connect(*security, server, "reed.test");
    ASSERT_TRUE(c.session) << c.status.description();
    c.ReadUntil(6);
    EXPECT_TRUE(c.status.ok()) << c.status.description();
    ASSERT_EQ(c.plain, "again?");
    EXPECT_TRUE(c.session->HasOutput());
    std::string alert;
    ASSERT_TRUE(c.session->Protect({}, alert).ok());
    EXPECT_FALSE(c.session->HasOutput());
    ASSERT_EQ(send(c.fd.get(), alert.data(), alert.size(), MSG_NOSIGNAL), (ssize_t)alert.size());
    EXPECT_EQ(server.Outcome(), "error: no renegotiation, key updates read: 0");
  }
}

TEST(TlsSession, BrokenStreamsEndWithTheirReason) {
  using Then = ServerOptions::Then;
  struct Case {
    const char* name;
    Then then;
    std::string want;  // after "tls session with <address>: "; empty: ends cleanly
  };
  const Case cases[] = {
      {"close_notify mid-stream", Then::kCloseNotify, "server ended the session (close_notify)"},
      {"truncated record", Then::kTruncate,
       "truncated record: the connection ended inside a record"},
      {"corrupt record", Then::kCorrupt, "decryption failed or bad record mac"},
      {"end of stream between records", Then::kCloseTcp, ""},
  };
  auto security = Security(TrustingTheCa());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (version == TLS1_2_VERSION ? ", tls 1.2" : ", tls 1.3"));
      TestServer server({.max_version = version, .then = k.then});
      Client c = Connect(*security, server, "reed.test");
      ASSERT_TRUE(c.session) << c.status.description();
      c.ReadUntil(SIZE_MAX);  // to the end of the stream or its break
      // What came before the break is delivered.
      EXPECT_EQ(c.plain, "hello from the server");
      if (k.want.empty()) {
        EXPECT_TRUE(c.eof);
        EXPECT_TRUE(c.status.ok()) << c.status.description();
        continue;
      }
      std::string want = "tls session with " + server.address() + ": " + k.want;
      EXPECT_TRUE(c.status.Is(Code::kUnavailable));
      EXPECT_EQ(c.status.description(), want);
      // The error is final.
      std::string more, out;
      EXPECT_EQ(c.session->Unprotect(Bytes("\x17\x03\x03"), more).description(), want);
      EXPECT_EQ(c.session->Protect(Bytes("x"), out).description(), want);
      EXPECT_TRUE(more.empty() && out.empty());
    }
  }
}

}  // namespace
}  // namespace reedrpc::tls
