// The TLS filter's glue after a real handshake, in memory: an OpenSSL
// server with a certificate made at start-up, a client session from
// tls::MakeSecurity, and the input as a script of what reaches the client:
// the server's records, bytes of no record, damage to what is on the way,
// close_notify, key updates, the cut of the bytes into Unprotect calls, and
// the client's own writes. Whatever arrives, the plaintext that comes out
// is a prefix of what the server sent, and all of it while nothing was
// damaged.
//
// Input: one byte for the version (TLS 1.2 or 1.3), then operations of one
// byte each with their arguments.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/tls/credentials.h"
#include "rpc/tls/errors.h"
#include "rpc/tls/tls_security.h"

namespace {

using reedrpc::tls::ClientSession;

// An Ed25519 certificate for reed.test that signed itself: quick to sign
// and to verify, so that each input's handshake costs little.
struct World {
  SSL_CTX* server = nullptr;
  std::shared_ptr<reedrpc::transport::ConnectionSecurity> client;
};

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

World MakeWorld() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("reed.test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:reed.test");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, nullptr);

  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, cert);
  char* text = nullptr;
  long len = BIO_get_mem_data(pem, &text);
  reedrpc::tls::Credentials creds;
  creds.root_certs_pem.assign(text, static_cast<size_t>(len));
  BIO_free(pem);

  World w;
  w.server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(w.server, cert);
  SSL_CTX_use_PrivateKey(w.server, key);
  SSL_CTX_set_alpn_select_cb(w.server, SelectH2, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto made = reedrpc::tls::MakeSecurity(creds);
  if (!made.ok()) abort();
  w.client = *made;
  return w;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  size_t Size() { return Byte() | size_t{Byte()} << 8; }
  std::string_view Bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string_view s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One server connection over memory BIOs.
struct Server {
  SSL* ssl;
  BIO* in;
  BIO* out;

  explicit Server(SSL_CTX* ctx, int version) : ssl(SSL_new(ctx)) {
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    SSL_set_max_proto_version(ssl, version);
  }
  ~Server() { SSL_free(ssl); }
  void Give(std::string_view bytes) { BIO_write(in, bytes.data(), static_cast<int>(bytes.size())); }
  void Take(std::string& wire) {
    while (size_t pending = BIO_ctrl_pending(out)) {
      size_t old = wire.size();
      wire.resize(old + pending);
      BIO_read(out, wire.data() + old, static_cast<int>(pending));
    }
  }
};

// The handshake between the two, in memory; what the server sent past it
// is left in `wire`.
bool Handshake(ClientSession& client, Server& server, std::string& wire) {
  std::string to_server;
  auto progress = client.Continue({}, to_server);
  for (int round = 0; round < 10; ++round) {
    server.Give(to_server);
    to_server.clear();
    ERR_clear_error();
    int r = SSL_do_handshake(server.ssl);
    server.Take(wire);
    if (progress == ClientSession::Progress::kDone) return r == 1;
    if (progress == ClientSession::Progress::kFailed) return false;
    progress = client.Continue(Span(wire), to_server);
    wire.clear();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world = MakeWorld();
  Input input(data, size);
  const int version = input.Byte() & 1 ? TLS1_2_VERSION : TLS1_3_VERSION;
  const auto& security = static_cast<const reedrpc::tls::TlsSecurity&>(*world.client);
  auto started = security.NewSession("reed.test", "fuzz peer");
  if (!started.ok()) abort();
  ClientSession& client = **started;
  Server server(world.server, version);
  std::string wire;  // bytes on their way to the client
  if (!Handshake(client, server, wire)) abort();

  std::string sent, plain;  // the server's plaintext, and the client's
  bool damaged = false, closed = false;
  reedrpc::Status status = client.Unprotect({}, plain);
  auto deliver = [&](size_t n, size_t step) {
    n = std::min(n, wire.size());
    for (size_t at = 0; at < n && status.ok(); at += step) {
      status =
          client.Unprotect(Span(std::string_view(wire).substr(at, std::min(step, n - at))), plain);
    }
    wire.erase(0, n);
  };
  for (int op = 0; op < 256 && !input.empty(); ++op) {
    switch (input.Byte() % 8) {
      case 0: {  // a record (or several) of the server's
        std::string_view text = input.Bytes(input.Size());
        size_t n = 0;
        if (!text.empty() && SSL_write_ex(server.ssl, text.data(), text.size(), &n) == 1) {
          sent.append(text);
        }
        server.Take(wire);
        break;
      }
      case 1:  // bytes that are no record
        wire.append(input.Bytes(input.Byte()));
        damaged = true;
        break;
      case 2:  // a changed bit
        if (!wire.empty()) {
          wire[input.Size() % wire.size()] ^= static_cast<char>(1 << (input.Byte() % 8));
          damaged = true;
        }
        break;
      case 3:  // the rest of the way lost
        wire.resize(wire.size() - std::min<size_t>(wire.size(), input.Byte()));
        damaged = true;
        break;
      case 4:
        SSL_shutdown(server.ssl);
        server.Take(wire);
        closed = true;
        break;
      case 5:  // new keys, for the server alone or both ways
        if (version == TLS1_3_VERSION) {
          SSL_key_update(server.ssl, input.Byte() & 1 ? SSL_KEY_UPDATE_REQUESTED
                                                      : SSL_KEY_UPDATE_NOT_REQUESTED);
          SSL_do_handshake(server.ssl);
          server.Take(wire);
        }
        break;
      case 6: {  // part of the way, in pieces of one size
        size_t n = input.Size();
        deliver(n, 1 + input.Byte());
        break;
      }
      case 7: {  // the client writes; the server reads it back unchanged
        std::string_view text = input.Bytes(input.Byte());
        std::string out;
        if (client.Protect(Span(text), out).ok()) {
          server.Give(out);
          std::string got(text.size() + 1, '\0');
          size_t n = 0;
          if (!text.empty() && (SSL_read_ex(server.ssl, got.data(), got.size(), &n) != 1 ||
                                std::string_view(got.data(), n) != text)) {
            abort();
          }
        }
        break;
      }
    }
    if (sent.compare(0, plain.size(), plain) != 0) abort();  // never more, never other
  }
  deliver(wire.size(), 1 + wire.size() / 3);
  reedrpc::Status end = status.ok() ? client.EndOfInput() : status;
  if (sent.compare(0, plain.size(), plain) != 0) abort();
  if (!damaged) {
    // Whole records only, every one: all the plaintext, and an end that is
    // either between records or the server's close_notify.
    if (plain != sent) abort();
    static const std::string kClosed =
        reedrpc::tls::SessionError("fuzz peer", reedrpc::tls::kCloseNotify).description();
    if (!end.ok() && !(closed && end.description() == kClosed)) abort();
  }
  return 0;
}
