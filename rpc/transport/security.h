// Connection security as the transport sees it: a handshake on the freshly
// connected socket, then a byte filter between the socket and the HTTP/2
// core. The core knows only these two interfaces; an implementation (TLS in
// rpc/tls/) lives in a library of its own, so that a program that stays in
// plaintext links none of it. A channel without a ConnectionSecurity (a null
// pointer) speaks plaintext.
//
// How the transport uses a session:
//  - Right after the handshake it calls Unprotect({}, plain) once: the
//    service's first bytes (its SETTINGS) may have arrived together with the
//    end of the handshake and wait inside the session.
//  - Every read of the socket goes through Unprotect; what it appends to
//    `plain` is what the HTTP/2 core reads. A record may be split anywhere
//    across reads: the session keeps the part it has until the rest comes.
//  - Every write goes through Protect; what it appends to `out` is what the
//    writer sends, in that order.
//  - When Unprotect leaves HasOutput() true (the session answers the peer of
//    its own accord: the refusal of a TLS 1.2 renegotiation), the writer
//    should send soon: Protect({}, out) hands those bytes over with nothing
//    of the caller's. (A TLS 1.3 key update is answered by the next Protect
//    that carries bytes, before them, as the protocol asks.)
//  - When the socket reads end of file, EndOfInput() says whether the stream
//    ended inside a record (an error) or between records.
//
// An error from either side is final: the session is broken and every later
// call returns the same error. The text of an error names the peer's address
// and the reason, and is meant to be shown to the user as it is. What
// Unprotect appended before the error is the peer's and may be read (a GOAWAY
// sent before close_notify, say).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/clock.h"
#include "rpc/base/result.h"
#include "rpc/base/status.h"

namespace reedrpc::transport {

// One secured connection's filter. Not thread-safe: the transport calls it
// under its own lock, one reader and one writer at a time. No call waits:
// the session never touches the socket itself.
class SecureSession {
 public:
  virtual ~SecureSession() = default;

  // Takes bytes read from the socket (any amount, empty too) and appends the
  // plaintext they complete to `plain`. Fails with Unavailable on a broken
  // stream: a record that does not decrypt or parse, an alert from the peer,
  // the peer's close_notify. A server that refuses our certificate over
  // TLS 1.3 does so after our side of the handshake has ended: its refusal
  // is the first Unprotect's error, in the handshake's words.
  virtual Status Unprotect(std::span<const uint8_t> in, std::string& plain) = 0;

  // Appends to `out` the records that carry `plain`, after any bytes the
  // session has of its own to send (see HasOutput).
  virtual Status Protect(std::span<const uint8_t> plain, std::string& out) = 0;

  // Whether the session holds bytes of its own for the peer that no Protect
  // has taken yet.
  virtual bool HasOutput() const = 0;

  // The socket has reached end of file (or the peer reset it): OK when the
  // stream ended between records, Unavailable when a record was cut short
  // or when the end is the peer's refusal of the handshake that it did not
  // put in words (a TLS server that asked for our certificate and closes
  // without a byte after the handshake). Either way the session reads
  // nothing more.
  virtual Status EndOfInput() = 0;

  // Appends the session's close_notify to `out`, for a connection that ends
  // in order. Nothing is appended once the session is broken.
  virtual void Close(std::string& out) = 0;
};

// What a channel takes as its option for secured connections; shared by
// every connection attempt of the channel, from any thread.
class ConnectionSecurity {
 public:
  virtual ~ConnectionSecurity() = default;

  // The :scheme of requests over these connections ("https").
  virtual std::string_view scheme() const = 0;

  // Runs the handshake on `fd`, a connected non-blocking socket, as the
  // client of `host` (the target's host, without brackets or port; it names
  // the peer for the certificate check) at `peer_text` ("ip:port", for the
  // error texts). Waits on `fd` and `cancel_fd` (-1 for none) only, never
  // past `deadline`.
  //
  // Fails with Canceled as soon as `cancel_fd` is readable (the attempt is
  // abandoned: nothing more is sent), with DeadlineExceeded when the
  // deadline passes first, and with Unavailable when the handshake fails
  // (its text is the attempt's error). The socket stays the caller's in
  // every case. On success the session holds whatever the peer sent past the
  // handshake; the caller's first Unprotect({}) hands it over.
  virtual Result<std::unique_ptr<SecureSession>> Handshake(int fd, std::string_view host,
                                                           std::string_view peer_text,
                                                           SteadyTime deadline,
                                                           int cancel_fd) const = 0;
};

}  // namespace reedrpc::transport
