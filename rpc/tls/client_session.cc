#include "rpc/tls/client_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "rpc/tls/errors.h"

namespace reedrpc::tls {

namespace {

// How much plaintext one SSL_read may give: a whole record's worth.
constexpr size_t kReadChunk = 16384;

ClientSession* SessionOf(const SSL* ssl) {
  return static_cast<ClientSession*>(SSL_get_app_data(ssl));
}

void OnInfo(const SSL* ssl, int where, int value) {
  // SSL_CB_READ_ALERT shares its alert bit with SSL_CB_WRITE_ALERT.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
  if (ClientSession* s = SessionOf(ssl)) s->OnAlertRead(value & 0xff);
}

// Called by the client when the server has asked for a certificate; the
// one configured (if any) is sent as it is.
int OnCertificateRequest(SSL* ssl, void*) {
  if (ClientSession* s = SessionOf(ssl)) s->OnCertificateRequest();
  return 1;
}

// The names a certificate is valid for: its subjectAltName's DNS names and
// IP addresses, in the certificate's order.
std::vector<std::string> NamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      const ASN1_STRING* s = n->d.iPAddress;
      int len = ASN1_STRING_length(s);
      char text[INET6_ADDRSTRLEN] = "";
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text)) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// OpenSSL's own check, with the first failure kept for the error text.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ClientSession* s = ssl ? SessionOf(ssl) : nullptr;
  if (s == nullptr) return ok;
  int code = X509_STORE_CTX_get_error(store);
  std::vector<std::string> names;
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) names = NamesOf(leaf);
  }
  s->OnVerifyFailure(code, std::move(names));
  return ok;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// OpenSSL's words for what failed, taken from its error queue (which each
// operation starts empty): the TLS layer's own reason where it gave one
// ("decryption failed or bad record mac"), not the cipher's below it.
std::string QueuedReason() {
  unsigned long first = 0, tls = 0;
  for (int i = 0; i < 64; ++i) {
    unsigned long err = ERR_get_error();
    if (err == 0) break;
    if (first == 0) first = err;
    if (tls == 0 && ERR_GET_LIB(err) == ERR_LIB_SSL) tls = err;
  }
  unsigned long err = tls ? tls : first;
  if (err == 0) return "";
  const char* reason = ERR_reason_error_string(err);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  return buf;
}

std::string VerifyText(int code, const std::vector<std::string>& names, const std::string& host) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return std::string(kUnknownAuthority);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return std::string(kExpired);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return NameMismatch(names, host);
    default:
      return VerifyReason(X509_verify_cert_error_string(code));
  }
}

}  // namespace

void PrepareClientContext(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, OnVerify);
  SSL_CTX_set_info_callback(ctx, OnInfo);
  SSL_CTX_set_cert_cb(ctx, OnCertificateRequest, nullptr);
}

Result<std::unique_ptr<ClientSession>> ClientSession::Start(SSL_CTX* ctx, std::string_view host,
                                                            std::string peer) {
  ERR_clear_error();
  std::string name(host);
  // "reed.test." names the same host; SNI carries no final dot.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  SslPtr ssl(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return HandshakeError(peer, SetupReason(QueuedReason()));
  }
  // An empty input BIO means "more to come", not end of file.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // The name is checked against subjectAltName alone, never the subject's
  // common name.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  bool set;
  if (IsIpLiteral(name)) {
    set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;  // no SNI for an address
  } else {
    set = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 &&
          SSL_set1_host(ssl.get(), name.c_str()) == 1;
  }
  if (!set) return HandshakeError(peer, BadServerName(name));
  SSL* raw = ssl.get();
  std::unique_ptr<ClientSession> session(
      new ClientSession(std::move(ssl), in, out, std::move(name), std::move(peer)));
  SSL_set_app_data(raw, session.get());
  return session;
}

ClientSession::ClientSession(SslPtr ssl, BIO* in, BIO* out, std::string host, std::string peer)
    : ssl_(std::move(ssl)), in_(in), out_(out), host_(std::move(host)), peer_(std::move(peer)) {}

void ClientSession::OnVerifyFailure(int code, std::vector<std::string> names) {
  if (verify_code_ != X509_V_OK) return;  // the first failure is the one told
  verify_code_ = code;
  cert_names_ = std::move(names);
}

std::string_view ClientSession::version() const { return SSL_get_version(ssl_.get()); }

void ClientSession::Feed(std::span<const uint8_t> in) {
  while (!in.empty()) {
    int n = static_cast<int>(std::min<size_t>(in.size(), INT_MAX / 2));
    int wrote = BIO_write(in_, in.data(), n);
    if (wrote <= 0) return;  // out of memory: the read that follows fails
    in = in.subspan(static_cast<size_t>(wrote));
  }
}

void ClientSession::Drain(std::string& out) {
  while (size_t pending = BIO_ctrl_pending(out_)) {
    size_t old = out.size();
    int n = static_cast<int>(std::min<size_t>(pending, INT_MAX / 2));
    out.resize(old + static_cast<size_t>(n));
    int got = BIO_read(out_, out.data() + old, n);
    out.resize(old + static_cast<size_t>(std::max(got, 0)));
    if (got <= 0) return;
  }
}

// A TLS server's first record is a handshake message or an alert, of
// version 3.x: anything else (an HTTP/2 server's SETTINGS, an HTTP/1.1
// response) is a server that does not speak TLS.
bool ClientSession::LooksLikeTls(std::span<const uint8_t> in) {
  for (size_t i = 0; i < in.size() && seen_ < sizeof first_; ++i) first_[seen_++] = in[i];
  if (seen_ >= 1 && first_[0] != 0x16 && first_[0] != 0x15) return false;
  if (seen_ >= 2 && first_[1] != 0x03) return false;
  return true;
}

Status ClientSession::Fail(Status status) {
  if (error_.ok()) error_ = std::move(status);
  return error_;
}

// Whether the last alert is the server's refusal of our certificate (or of
// our having none): certificate_required alone says so; the others do once
// the server has asked for a certificate.
bool ClientSession::CertRefused() const {
  if (alert_ == SSL_AD_CERTIFICATE_REQUIRED) return true;
  if (!cert_requested_) return false;
  switch (alert_) {
    case SSL_AD_HANDSHAKE_FAILURE:
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

std::string ClientSession::HandshakeReason() {
  if (verify_code_ != X509_V_OK) return VerifyText(verify_code_, cert_names_, host_);
  if (alert_ == SSL_AD_NO_APPLICATION_PROTOCOL) return std::string(kNoAlpn);
  if (CertRefused()) return std::string(kClientCertRefused);
  if (alert_ == SSL_AD_PROTOCOL_VERSION) return std::string(kNoCommonVersion);
  if (alert_ > 0) return AlertReason(SSL_alert_desc_string_long(alert_));
  unsigned long err = ERR_peek_error();
  if (ERR_GET_LIB(err) == ERR_LIB_SSL && (ERR_GET_REASON(err) == SSL_R_UNSUPPORTED_PROTOCOL ||
                                          ERR_GET_REASON(err) == SSL_R_NO_PROTOCOLS_AVAILABLE)) {
    return std::string(kNoCommonVersion);
  }
  std::string reason = QueuedReason();
  return reason.empty() ? std::string(kHandshakeFailed) : reason;
}

ClientSession::Progress ClientSession::Continue(std::span<const uint8_t> in, std::string& out) {
  if (!error_.ok()) return Progress::kFailed;
  if (done_) return Progress::kDone;
  if (!LooksLikeTls(in)) {
    Fail(HandshakeError(peer_, kNotTls));
    return Progress::kFailed;
  }
  Feed(in);
  ERR_clear_error();
  alert_ = -1;
  int r = SSL_do_handshake(ssl_.get());
  Drain(out);
  if (r == 1) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0) {
      Fail(HandshakeError(peer_, kNoAlpn));
      return Progress::kFailed;
    }
    done_ = true;
    return Progress::kDone;
  }
  if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) return Progress::kMore;
  Fail(HandshakeError(peer_, HandshakeReason()));
  return Progress::kFailed;
}

Status ClientSession::SessionFailure() {
  // Over TLS 1.3 the server judges our certificate after our side of the
  // handshake has ended: its refusal arrives as the first record after it.
  if (CertRefused()) return HandshakeError(peer_, kClientCertRefused);
  if (alert_ == 0) return SessionError(peer_, kCloseNotify);
  if (alert_ > 0) return SessionError(peer_, AlertReason(SSL_alert_desc_string_long(alert_)));
  std::string reason = QueuedReason();
  return SessionError(peer_, reason.empty() ? std::string(kBadRecord) : reason);
}

Status ClientSession::Unprotect(std::span<const uint8_t> in, std::string& plain) {
  if (!error_.ok()) return error_;
  if (!done_) return Fail(SessionError(peer_, kHandshakeFailed));
  heard_after_handshake_ |= !in.empty() || BIO_ctrl_pending(in_) > 0;
  Feed(in);
  ERR_clear_error();
  alert_ = -1;
  // Every record the input completes, until OpenSSL wants more.
  while (BIO_ctrl_pending(in_) > 0 || SSL_has_pending(ssl_.get())) {
    size_t old = plain.size();
    plain.resize(old + kReadChunk);
    size_t n = 0;
    int r = SSL_read_ex(ssl_.get(), plain.data() + old, kReadChunk, &n);
    plain.resize(old + n);
    if (r == 1) continue;
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN) return Fail(SessionError(peer_, kCloseNotify));
    return Fail(SessionFailure());
  }
  return Status();
}

Status ClientSession::Protect(std::span<const uint8_t> plain, std::string& out) {
  if (!error_.ok()) return error_;
  if (!done_) return Fail(SessionError(peer_, kHandshakeFailed));
  ERR_clear_error();
  while (!plain.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &n) != 1) {
      std::string reason = QueuedReason();
      return Fail(SessionError(peer_, reason.empty() ? std::string(kBadRecord) : reason));
    }
    plain = plain.subspan(n);
  }
  Drain(out);
  return Status();
}

bool ClientSession::HasOutput() const { return BIO_ctrl_pending(out_) > 0; }

Status ClientSession::EndOfInput() {
  if (!error_.ok()) return error_;
  // Part of a record is still held: in the input BIO, or read into
  // OpenSSL's record buffer while it waited for the rest.
  if (BIO_ctrl_pending(in_) > 0 || SSL_has_pending(ssl_.get())) {
    return Fail(SessionError(peer_, kTruncatedRecord));
  }
  // A server that asked for our certificate and ends the stream without a
  // byte after the handshake has refused it without an alert (the C++ gRPC
  // library's server does so): over TLS 1.3 it judges the certificate only
  // after our side of the handshake has ended, and a server that took it
  // sends its session tickets and SETTINGS first.
  if (cert_requested_ && !heard_after_handshake_) {
    return Fail(HandshakeError(peer_, kClientCertRefused));
  }
  Fail(SessionError(peer_, kSessionEnded));
  return Status();
}

void ClientSession::Close(std::string& out) {
  if (!error_.ok() || !done_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  Drain(out);
  Fail(SessionError(peer_, kSessionEnded));
}

}  // namespace reedrpc::tls
