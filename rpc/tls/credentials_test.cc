// Credentials are read and checked when the security is made: each fault
// fails there, with InvalidArgument and a text that names it.
#include "rpc/tls/credentials.h"

#include <gtest/gtest.h>

#include "rpc/tls/tls_test_server.h"

namespace reedrpc::tls {
namespace {

using testing::CertPath;
using testing::ReadFile;

// The table needs no server or connection: each row fills a Credentials, calls MakeSecurity once
// and compares the outcome. Rows that should succeed sit beside the faults, so a check that grew
// too strict would show up here too.
TEST(TlsCredentials, EveryFaultFailsAtCreationWithItsName) {
  // Held as text so that one PEM can be passed inline, joined to another (ca plus other-ca makes
  // two roots), or put where it does not belong.
  const std::string ca = ReadFile(CertPath("ca.pem"));
  const std::string client = ReadFile(CertPath("client.pem"));
  const std::string client_key = ReadFile(CertPath("client.key"));
  // A well-formed key of another certificate: it parses, so the mismatch row gets as far as
  // comparing key with certificate.
  const std::string server_key = ReadFile(CertPath("server.key"));
  // The BEGIN and END lines are right and AAAA is valid base64, but it decodes to three zero
  // bytes, which are no certificate. The text is thus found as PEM and fails in decoding, giving
  // "bad PEM" instead of "no PEM certificate found".
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    Credentials creds;
    std::string want;  // after "tls credentials: "; empty: made
  };
  // Fields a row does not name stay empty, which counts as not given. To reach the fault it is
  // after, a row must pass the other checks: "key file missing" supplies a good chain, or the
  // missing half of the pair would be a fault as well.
  const Case cases[] = {
      {"system roots", {}, ""},
      {"roots as text", {.root_certs_pem = ca}, ""},
      {"roots as a file", {.root_certs_file = CertPath("ca.pem")}, ""},
      {"two roots in one text", {.root_certs_pem = ca + ReadFile(CertPath("other-ca.pem"))}, ""},
      {"client certificate as text", {.cert_chain_pem = client, .private_key_pem = client_key}, ""},
      {"client certificate as files",
       {.cert_chain_file = CertPath("client.pem"), .private_key_file = CertPath("client.key")},
       ""},
      {"chain with its issuer", {.cert_chain_pem = client + ca, .private_key_pem = client_key}, ""},
      {"roots not PEM",
       {.root_certs_pem = "not a certificate"},
       "root certificates: no PEM certificate found"},
      {"roots a private key",
       {.root_certs_pem = client_key},
       "root certificates: no PEM certificate found"},
      {"roots broken PEM", {.root_certs_pem = broken}, "root certificates: bad PEM: wrong tag"},
      {"roots file missing",
       {.root_certs_file = "/nonexistent/ca.pem"},
       "root certificates: cannot read /nonexistent/ca.pem: no such file or directory"},
      {"roots file a folder",
       {.root_certs_file = "/"},
       "root certificates: cannot read /: is a directory"},
      {"roots twice",
       {.root_certs_pem = ca, .root_certs_file = CertPath("ca.pem")},
       "root certificates given both as PEM text and as a file"},
      {"key without chain",
       {.private_key_pem = client_key},
       "a client private key was given without its certificate chain"},
      {"chain without key",
       {.cert_chain_pem = client},
       "a client certificate chain was given without its private key"},
      {"key of another certificate",
       {.cert_chain_pem = client, .private_key_pem = server_key},
       "the client private key does not match the client certificate"},
      {"key not PEM",
       {.cert_chain_pem = client, .private_key_pem = client},
       "client private key: no PEM private key found"},
      {"key file missing",
       {.cert_chain_pem = client, .private_key_file = "/nonexistent/client.key"},
       "client private key: cannot read /nonexistent/client.key: no such file or directory"},
      {"chain not PEM",
       {.cert_chain_pem = "nothing", .private_key_pem = client_key},
       "client certificate chain: no PEM certificate found"},
      {"chain twice",
       {.cert_chain_pem = client,
        .cert_chain_file = CertPath("client.pem"),
        .private_key_pem = client_key},
       "client certificate chain given both as PEM text and as a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = MakeSecurity(c.creds);
    // An empty want marks a row that must succeed; the continue keeps it away from the error
    // checks below.
    if (c.want.empty()) {
      EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
      continue;
    }
    // ASSERT, since the next line takes the error out of the result. A failure here leaves the
    // whole test, so later rows do not run.
    ASSERT_FALSE(made.ok());
    const Status& s = *made.error().status();
    EXPECT_TRUE(s.Is(Code::kInvalidArgument));
    // Compared whole, including the words that come from OpenSSL ("wrong tag") or the system ("is
    // a directory"), so a change in either's wording fails the row.
    EXPECT_EQ(s.description(), "tls credentials: " + c.want);
  }
}

}  // namespace
}  // namespace reedrpc::tls
