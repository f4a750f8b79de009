/*
 * Builds failure texts in two layers. The functions that return a string make a bare reason, with
 * no prefix and no code; those that return a Status wrap such a reason with its code and say where
 * it happened. A poll failure, for instance, passes through SocketReason and then HandshakeError.
 * Nothing is kept between calls, and each result owns its text, so the views passed in need to
 * live only for the call.
 */
#include "rpc/tls/errors.h"

namespace reedrpc::tls {

namespace {

// The one place that lays out connection failures, so handshake and session texts differ only in
// the phase word.
Status With(Code code, std::string_view phase, std::string_view peer, std::string_view reason) {
  std::string text = "tls ";
  text.append(phase).append(" with ").append(peer).append(": ").append(reason);
  return Status(code, std::move(text));
}

}  // namespace

std::string NameMismatch(const std::vector<std::string>& names, std::string_view wanted) {
  std::string text = "certificate is valid for ";
  if (names.empty()) text += "no names";
  // The separator goes before every name but the first: a.test and b.test give "a.test, b.test".
  // With no names the loop adds nothing after "no names".
  for (size_t i = 0; i < names.size(); ++i) text.append(i ? ", " : "").append(names[i]);
  return text.append(", not ").append(wanted);
}

std::string AlertReason(std::string_view description) {
  return std::string("server sent alert: ").append(description);
}

std::string VerifyReason(std::string_view words) {
  return std::string("certificate verify failed: ").append(words);
}

std::string SocketReason(std::string_view call, std::string_view words) {
  return std::string(call).append(": ").append(words);
}

std::string GivenTwice(std::string_view what) {
  return std::string(what).append(" given both as PEM text and as a file");
}

std::string UnreadableFile(std::string_view what, std::string_view path, std::string_view words) {
  return std::string(what).append(": cannot read ").append(path).append(": ").append(words);
}

std::string NoPem(std::string_view what) {
  // Compares the characters, not the pointer. Whatever is not kKey gets the certificate wording,
  // so another kind of key would need its own case here.
  return std::string(what).append(what == kKey ? ": no PEM private key found"
                                               : ": no PEM certificate found");
}

std::string BadPem(std::string_view what, std::string_view words) {
  return std::string(what).append(": bad PEM: ").append(words);
}

std::string BadServerName(std::string_view host) {
  return std::string("cannot use \"").append(host).append("\" as a server name");
}

std::string SetupReason(std::string_view words) {
  return std::string("cannot set up TLS: ").append(words);
}

Status HandshakeError(std::string_view peer, std::string_view reason) {
  return With(Code::kUnavailable, "handshake", peer, reason);
}

Status SessionError(std::string_view peer, std::string_view reason) {
  return With(Code::kUnavailable, "session", peer, reason);
}

Status HandshakeDeadlineError(std::string_view peer) {
  // The words come from the base library's own deadline error, so both read alike. That temporary
  // lives until With has copied them.
  return With(Code::kDeadlineExceeded, "handshake", peer, DeadlineError().description());
}

Status HandshakeCanceledError(std::string_view peer) {
  return With(Code::kCanceled, "handshake", peer, CanceledError().description());
}

Status CredentialsError(std::string_view reason) {
  // Bypasses With because credentials are checked before there is a peer to name.
  return Status(Code::kInvalidArgument, std::string("tls credentials: ").append(reason));
}

}  // namespace reedrpc::tls
