// The prefaces of a connection attempt. Every wait polls cancel_fd too and
// ends by the attempt's deadline; each failure's text is the description
// that the channel wraps.
#include "rpc/channel/preface.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/transport/socket.h"

namespace reedrpc::channel {

using transport::ErrnoText;

int PollTimeoutMs(SteadyTime until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Round up so that a wait never ends just before its deadline.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60 * 60 * 1000));
}

namespace {

// Writes all of `bytes` before the deadline; the text of the failure, if any.
std::optional<std::string> WriteAll(const Link& link, std::string_view bytes, bool& abandoned,
                                    size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = send(link.fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return transport::WriteErrorText(link.conn, errno);
    }
    // The socket takes no more for now: wait until it does, the deadline
    // passes or the attempt is abandoned.
    pollfd p[2] = {{link.fd, POLLOUT, 0}, {link.cancel_fd, POLLIN, 0}};
    int r = poll(p, 2, PollTimeoutMs(link.deadline));
    if (p[1].revents) {
      abandoned = true;
      return "";
    }
    if (r == 0) return "write " + link.conn + ": i/o timeout";
  }
  return std::nullopt;
}

// The handshake failed on the service's preface or first SETTINGS: `what`.
Stop PrefaceError(const std::string& what) {
  return Stop{false, "error reading server preface: " + what};
}

// The session's words for a secured stream that has ended (end of file, or
// reset by the peer), if it has any: a record cut short, a refusal.
std::optional<Stop> SessionEnd(const Link& link) {
  if (Status end = link.session->EndOfInput(); !end.ok()) return PrefaceError(end.description());
  return std::nullopt;
}

// A server that refuses our certificate after the handshake has ended on
// our side (TLS 1.3) sends its alert, or nothing, and closes; our next
// write may fail before that is read. The session's words for what the
// socket still holds and how it ended, if they say more than the failed
// write.
std::optional<Stop> RefusalWaiting(const Link& link) {
  std::string plain;
  char buf[4096];
  for (int i = 0; i < 16; ++i) {  // an alert is a few bytes: a few reads at most
    ssize_t n = recv(link.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return SessionEnd(link);
    if (n < 0) break;
    Status s =
        link.session->Unprotect(AsBytes(std::string_view(buf, static_cast<size_t>(n))), plain);
    if (!s.ok()) return PrefaceError(s.description());
  }
  return std::nullopt;
}

// "transport: failed to write <what>: <why>".
Stop WriteError(const char* what, const std::string& why) {
  return Stop{false, std::string("transport: failed to write ") + what + ": " + why};
}

// Writes the client preface, then an empty SETTINGS frame (sealed, over a
// secured link), in one write: with Nagle's algorithm a second small write
// would wait for the service to acknowledge the first. A failure is the
// preface's until all of it has gone.
std::optional<Stop> SendPreface(const Link& link) {
  std::string settings;
  http2::AppendSettings(settings, {});  // no values: the client keeps every default
  std::string wire;
  size_t preface_end = http2::kClientPreface.size();
  if (link.session) {
    Status s = link.session->Protect(AsBytes(http2::kClientPreface), wire);
    if (!s.ok()) return WriteError("client preface", s.description());
    preface_end = wire.size();
    s = link.session->Protect(AsBytes(settings), wire);
    if (!s.ok()) return WriteError("initial settings frame", s.description());
  } else {
    wire.assign(http2::kClientPreface).append(settings);
  }
  bool abandoned = false;
  size_t written = 0;
  auto werr = WriteAll(link, wire, abandoned, written);
  if (abandoned) return Stop{true, {}};
  if (!werr) return std::nullopt;
  if (link.session) {
    if (auto refused = RefusalWaiting(link)) return refused;
  }
  return WriteError(written < preface_end ? "client preface" : "initial settings frame", *werr);
}

// Hands bytes from the socket to `reader`, opened by the session over a
// secured link. What the session gave before it broke is read too.
std::optional<Stop> Take(const Link& link, std::span<const uint8_t> bytes,
                         http2::FrameReader& reader) {
  if (!link.session) {
    reader.Append(bytes);
    return std::nullopt;
  }
  std::string plain;
  Status s = link.session->Unprotect(bytes, plain);
  reader.Append(AsBytes(plain));
  if (!s.ok()) return PrefaceError(s.description());
  return std::nullopt;
}

// Reads what the socket has into `reader`; the stop when the service has
// closed the connection or the read failed.
std::optional<Stop> ReadSome(const Link& link, http2::FrameReader& reader) {
  char buf[16384];
  ssize_t n = recv(link.fd, buf, sizeof buf, 0);
  int err = errno;
  // A secured stream that ends may say why (a record cut short, a refusal).
  if (link.session && (n == 0 || (n < 0 && err == ECONNRESET))) {
    if (auto stop = SessionEnd(link)) return stop;
  }
  if (n == 0) {
    return PrefaceError(std::string(reader.buffered() == 0 ? kEofText : kUnexpectedEofText));
  }
  if (n < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::nullopt;
    return PrefaceError("read " + link.conn + ": read: " + ErrnoText(err));
  }
  return Take(link, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), n), reader);
}

// Reads until the service's first whole frame is in `reader`, under the
// connect deadline (when it passes the socket is closed, and the read
// fails for that).
std::optional<Stop> ReadFirstFrame(const Link& link, http2::FrameReader& reader,
                                   std::optional<http2::FrameReader::Next>& first) {
  for (;;) {
    std::optional<http2::Http2Error> error;
    if ((first = reader.Take(error))) return std::nullopt;
    if (error) return PrefaceError(error->text());
    pollfd p[2] = {{link.fd, POLLIN, 0}, {link.cancel_fd, POLLIN, 0}};
    int r = poll(p, 2, PollTimeoutMs(link.deadline));
    if (p[1].revents) return Stop{true, {}};
    if (r == 0 && std::chrono::steady_clock::now() >= link.deadline) {
      return PrefaceError("read " + link.conn + ": use of closed network connection");
    }
    if (r <= 0) continue;  // interrupted, or woken before the deadline: look again
    if (auto stop = ReadSome(link, reader)) return stop;
  }
}

// The service's first frame must be a valid SETTINGS frame.
std::optional<Stop> TakeSettings(const http2::FrameReader::Next& first,
                                 http2::SettingsFrame& settings) {
  auto decoded = http2::DecodeFrame(first.header, first.payload);
  // A stream error here names a stream the client never opened: it ends
  // the handshake as a fatal one would, in the same words.
  if (auto* e = std::get_if<http2::Http2Error>(&decoded)) {
    return PrefaceError(http2::Http2Error::Fatal(e->code, e->description).text());
  }
  const http2::Frame& frame = std::get<http2::Frame>(decoded);
  const auto* s = std::get_if<http2::SettingsFrame>(&frame);
  if (s == nullptr) {
    return Stop{false, "initial http2 frame from server is not a settings frame: " +
                           http2::FrameKindName(frame)};
  }
  settings = *s;
  return std::nullopt;
}

}  // namespace

std::optional<Stop> ExchangePrefaces(const Link& link, ServicePreface& out) {
  if (auto stop = SendPreface(link)) return stop;
  http2::FrameReader reader;
  // The service's first records may have come with the handshake's end.
  if (link.session) {
    if (auto stop = Take(link, {}, reader)) return stop;
  }
  std::optional<http2::FrameReader::Next> first;
  if (auto stop = ReadFirstFrame(link, reader, first)) return stop;
  if (auto stop = TakeSettings(*first, out.settings)) return stop;
  // What the service sent past its SETTINGS is the transport's to read first.
  out.leftover = std::string(reader.rest());
  return std::nullopt;
}

}  // namespace reedrpc::channel
