// TLS for a channel's connections, on OpenSSL 3: what to trust, what name to
// check, and what to show for mutual TLS. A program links this library (and
// OpenSSL) only when it uses it; the rest of the runtime speaks plaintext
// and knows nothing of TLS.
//
//   tls::Credentials creds;
//   creds.root_certs_file = "/etc/myservice/ca.pem";   // or leave empty: the system's roots
//   auto security = tls::MakeSecurity(creds);
//   if (!security.ok()) ...  // security.error().text() says what is wrong
//
// Every connection offers TLS 1.2 and 1.3 (nothing older), sends the host
// as SNI, verifies the server's chain against the roots and its host name
// against the certificate's subjectAltName, and requires the server to
// select ALPN "h2".
#pragma once

#include <memory>
#include <string>

#include "rpc/base/result.h"
#include "rpc/transport/security.h"

namespace reedrpc::tls {

struct Credentials {
  // The roots that a server's chain must lead to: PEM text, or a PEM file;
  // with neither, the system's store. One of the two at most.
  std::string root_certs_pem;
  std::string root_certs_file;

  // The name that SNI and the certificate check use instead of the target's
  // host (a test name, or the service's name behind an address).
  std::string server_name_override;

  // Mutual TLS: the client's certificate chain (its own certificate first)
  // and private key, each as PEM text or a PEM file. Both or neither.
  std::string cert_chain_pem;
  std::string cert_chain_file;
  std::string private_key_pem;
  std::string private_key_file;
};

// The connection security that a channel takes as its option. Everything is
// read and checked here, once: bad PEM, an unreadable file or a key that
// does not match its certificate fail with InvalidArgument and a text that
// says which. The result may be shared by any number of channels.
Result<std::shared_ptr<transport::ConnectionSecurity>> MakeSecurity(const Credentials& creds);

}  // namespace reedrpc::tls
