// Every text the TLS library fails with, made here alone, so that tests and
// callers can rely on each one byte for byte.
//
// A connection's failure reads "tls handshake with <peer>: <reason>" while
// the handshake runs (and for the server's late refusal of our certificate
// over TLS 1.3), "tls session with <peer>: <reason>" after it. <peer> is the
// address ("127.0.0.1:443"). Credentials that cannot be used read
// "tls credentials: <reason>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rpc/base/status.h"

namespace reedrpc::tls {

// The reasons, in words a user acts on.
inline constexpr std::string_view kUnknownAuthority = "certificate signed by unknown authority";
inline constexpr std::string_view kExpired = "certificate has expired or is not yet valid";
inline constexpr std::string_view kNoAlpn = "server did not select ALPN protocol \"h2\"";
inline constexpr std::string_view kNotTls = "server did not speak TLS";
inline constexpr std::string_view kClientCertRefused = "server refused the client certificate";
inline constexpr std::string_view kNoCommonVersion = "server supports no TLS version from 1.2 up";
inline constexpr std::string_view kClosedInHandshake =
    "server closed the connection during the handshake";
inline constexpr std::string_view kCloseNotify = "server ended the session (close_notify)";
inline constexpr std::string_view kTruncatedRecord =
    "truncated record: the connection ended inside a record";
inline constexpr std::string_view kSessionEnded = "use of ended session";
// When neither the checks nor the alerts nor OpenSSL say more.
inline constexpr std::string_view kHandshakeFailed = "handshake failed";
inline constexpr std::string_view kBadRecord = "bad record";

// "certificate is valid for a.test, b.test, not c.test": the names of the
// certificate's subjectAltName (DNS names and IP addresses) and the one we
// asked for.
std::string NameMismatch(const std::vector<std::string>& names, std::string_view wanted);
// "server sent alert: <description>", for an alert no reason above explains.
std::string AlertReason(std::string_view description);
// "certificate verify failed: <OpenSSL's words>", for a failed check that
// none of the reasons above names.
std::string VerifyReason(std::string_view words);

// "read: connection reset by peer": a socket call and the system's words.
std::string SocketReason(std::string_view call, std::string_view words);

// What credentials can fail on. `what` names the item: kRoots, kChain, kKey.
inline constexpr std::string_view kRoots = "root certificates";
inline constexpr std::string_view kChain = "client certificate chain";
inline constexpr std::string_view kKey = "client private key";
// "<what> given both as PEM text and as a file".
std::string GivenTwice(std::string_view what);
// "<what>: cannot read <path>: <the system's words>".
std::string UnreadableFile(std::string_view what, std::string_view path, std::string_view words);
// "<what>: no PEM certificate found" (or "no PEM private key found").
std::string NoPem(std::string_view what);
// "<what>: bad PEM: <OpenSSL's words>".
std::string BadPem(std::string_view what, std::string_view words);
inline constexpr std::string_view kKeyWithoutChain =
    "a client private key was given without its certificate chain";
inline constexpr std::string_view kChainWithoutKey =
    "a client certificate chain was given without its private key";
inline constexpr std::string_view kKeyMismatch =
    "the client private key does not match the client certificate";
// "cannot use \"<host>\" as a server name" (an empty one, say).
std::string BadServerName(std::string_view host);
// "cannot set up TLS: <OpenSSL's words>": the library itself failed.
std::string SetupReason(std::string_view words);

// Unavailable "tls handshake with <peer>: <reason>".
Status HandshakeError(std::string_view peer, std::string_view reason);
// Unavailable "tls session with <peer>: <reason>".
Status SessionError(std::string_view peer, std::string_view reason);
// DeadlineExceeded "tls handshake with <peer>: context deadline exceeded".
Status HandshakeDeadlineError(std::string_view peer);
// Canceled "tls handshake with <peer>: context canceled".
Status HandshakeCanceledError(std::string_view peer);
// InvalidArgument "tls credentials: <reason>".
Status CredentialsError(std::string_view reason);

}  // namespace reedrpc::tls
