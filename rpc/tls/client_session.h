// One client connection's TLS state: an OpenSSL SSL object between two
// memory BIOs. Bytes from the socket are written into one, bytes for the
// socket are read out of the other, so OpenSSL never touches the socket and
// never waits; whoever drives the session does the socket's work.
//
// The handshake is driven by Continue() (the socket loop in security.cc, or
// a test's or the fuzzer's memory pipe); once it has succeeded the object is
// the transport's SecureSession filter.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/base/result.h"
#include "rpc/base/status.h"
#include "rpc/transport/security.h"

namespace reedrpc::tls {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Installs the callbacks that every client context needs (the sessions
// learn of alerts and failed checks through them).
void PrepareClientContext(SSL_CTX* ctx);

class ClientSession final : public transport::SecureSession {
 public:
  // A session on `ctx` (prepared as above) for `host`: the name that SNI
  // carries and the certificate must hold (an IP address literal is checked
  // against the certificate's addresses, and no SNI is sent). `peer` names
  // the server in every error text.
  static Result<std::unique_ptr<ClientSession>> Start(SSL_CTX* ctx, std::string_view host,
                                                      std::string peer);
  ~ClientSession() override = default;

  enum class Progress { kDone, kMore, kFailed };
  // Advances the handshake with bytes from the server (none for the first
  // flight) and appends what must be sent to `out`, also when it fails (our
  // alert). kMore wants more bytes from the server; kFailed leaves the
  // reason in error(). Bytes past the handshake wait for Unprotect.
  Progress Continue(std::span<const uint8_t> in, std::string& out);
  const Status& error() const { return error_; }

  // The negotiated version, "TLSv1.3" or "TLSv1.2".
  std::string_view version() const;

  Status Unprotect(std::span<const uint8_t> in, std::string& plain) override;
  Status Protect(std::span<const uint8_t> plain, std::string& out) override;
  bool HasOutput() const override;
  Status EndOfInput() override;
  void Close(std::string& out) override;

  // What OpenSSL's callbacks report; public for the callbacks alone.
  void OnAlertRead(int description) { alert_ = description; }
  void OnCertificateRequest() { cert_requested_ = true; }
  void OnVerifyFailure(int code, std::vector<std::string> names);

 private:
  ClientSession(SslPtr ssl, BIO* in, BIO* out, std::string host, std::string peer);

  void Feed(std::span<const uint8_t> in);
  void Drain(std::string& out);
  bool LooksLikeTls(std::span<const uint8_t> in);
  Status Fail(Status status);
  // The reason of a failure that OpenSSL reported, read from what the
  // callbacks saw and from OpenSSL's error queue.
  std::string HandshakeReason();
  Status SessionFailure();
  bool CertRefused() const;

  SslPtr ssl_;
  BIO* in_;   // owned by ssl_: bytes from the server
  BIO* out_;  // owned by ssl_: bytes for the server
  std::string host_;
  std::string peer_;
  Status error_;  // set once: every later call returns it
  bool done_ = false;
  bool cert_requested_ = false;         // the server sent a CertificateRequest
  bool heard_after_handshake_ = false;  // a byte came after the handshake's end
  int alert_ = -1;                      // the description of the last alert read
  int verify_code_ = 0;                 // the first failed check (X509_V_OK: none)
  std::vector<std::string> cert_names_;
  uint8_t first_[2] = {};  // the server's first two bytes, for LooksLikeTls
  size_t seen_ = 0;
};

}  // namespace reedrpc::tls
