// Credentials into one OpenSSL client context, checked once, here: every
// connection made with it only adds the host's name.
#include "rpc/tls/credentials.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "rpc/tls/errors.h"
#include "rpc/tls/tls_security.h"
#include "rpc/transport/socket.h"

namespace reedrpc::tls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// PEM text never asks for a pass phrase on the terminal: an encrypted key
// fails to load instead.
int NoPassphrase(char*, int, int, void*) { return 0; }

// OpenSSL's words for the first error queued: the cause, where the later
// ones say only which layer gave up.
std::string QueuedReason() {
  unsigned long err = ERR_peek_error();
  const char* reason = err ? ERR_reason_error_string(err) : nullptr;
  return reason ? reason : "unknown error";
}

// The item's PEM text, from the text or the file given; nullopt when neither
// is given.
Result<std::optional<std::string>> PemOf(std::string_view what, const std::string& pem,
                                         const std::string& file) {
  if (!pem.empty() && !file.empty()) return CredentialsError(GivenTwice(what));
  if (!pem.empty()) return std::optional<std::string>(pem);
  if (file.empty()) return std::optional<std::string>();
  auto unreadable = [&](int err) {
    return CredentialsError(UnreadableFile(what, file, transport::ErrnoText(err)));
  };
  transport::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unreadable(errno);
  std::string text;
  for (;;) {
    char buf[16384];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Every certificate in the PEM text, in order; an error when there is none
// or a block does not parse.
Result<std::vector<X509Ptr>> ReadCertificates(std::string_view what, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    certs.push_back(std::move(cert));
  }
  // The loop ends at the text's end ("no start line") or at a broken block.
  unsigned long err = ERR_peek_last_error();
  bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (err != 0 && !at_end) return CredentialsError(BadPem(what, QueuedReason()));
  if (certs.empty()) return CredentialsError(NoPem(what));
  ERR_clear_error();
  return certs;
}

Status UseRoots(SSL_CTX* ctx, const Credentials& creds) {
  auto pem = PemOf(kRoots, creds.root_certs_pem, creds.root_certs_file);
  if (!pem.ok()) return *pem.error().status();
  if (!pem->has_value()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return CredentialsError(SetupReason(QueuedReason()));
    }
    return Status();
  }
  auto certs = ReadCertificates(kRoots, **pem);
  if (!certs.ok()) return *certs.error().status();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : *certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return CredentialsError(SetupReason(QueuedReason()));
    }
  }
  return Status();
}

Status UseClientCertificate(SSL_CTX* ctx, const Credentials& creds) {
  auto chain = PemOf(kChain, creds.cert_chain_pem, creds.cert_chain_file);
  if (!chain.ok()) return *chain.error().status();
  auto key = PemOf(kKey, creds.private_key_pem, creds.private_key_file);
  if (!key.ok()) return *key.error().status();
  if (!chain->has_value() && !key->has_value()) return Status();
  if (!chain->has_value()) return CredentialsError(kKeyWithoutChain);
  if (!key->has_value()) return CredentialsError(kChainWithoutKey);

  auto certs = ReadCertificates(kChain, **chain);
  if (!certs.ok()) return *certs.error().status();
  // Every PEM form of a key ("PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED
  // PRIVATE KEY", ...) ends its first line so; OpenSSL's decoders report
  // text without one in their own terms.
  if ((*key)->find("PRIVATE KEY-----") == std::string::npos) return CredentialsError(NoPem(kKey));
  BioPtr bio(BIO_new_mem_buf((*key)->data(), static_cast<int>((*key)->size())));
  ERR_clear_error();
  KeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!pkey) return CredentialsError(BadPem(kKey, QueuedReason()));
  if (SSL_CTX_use_certificate(ctx, (*certs)[0].get()) != 1) {
    return CredentialsError(BadPem(kChain, QueuedReason()));
  }
  for (size_t i = 1; i < certs->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
      return CredentialsError(BadPem(kChain, QueuedReason()));
    }
  }
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return CredentialsError(kKeyMismatch);
  }
  return Status();
}

}  // namespace

Result<std::shared_ptr<transport::ConnectionSecurity>> MakeSecurity(const Credentials& creds) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return CredentialsError(SetupReason(QueuedReason()));
  // TLS 1.2 at the least; HTTP/2 forbids renegotiation over TLS 1.2.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return CredentialsError(SetupReason(QueuedReason()));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn) != 0) {  // 0 is success here
    return CredentialsError(SetupReason(QueuedReason()));
  }
  if (Status s = UseRoots(ctx.get(), creds); !s.ok()) return s;
  if (Status s = UseClientCertificate(ctx.get(), creds); !s.ok()) return s;
  PrepareClientContext(ctx.get());
  return std::shared_ptr<transport::ConnectionSecurity>(
      std::make_shared<TlsSecurity>(std::move(ctx), creds.server_name_override));
}

}  // namespace reedrpc::tls
