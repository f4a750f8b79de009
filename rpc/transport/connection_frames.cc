// The connection's handlers of inbound frames: one per frame type, each
// saying which stream states it accepts. A handler returns the connection
// error that ends the connection, if any.
#include <algorithm>

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/header_checks.h"
#include "rpc/transport/connection.h"
#include "rpc/transport/stream_state.h"

namespace reedrpc::transport {

using http2::ErrorCode;
using http2::Http2Error;

namespace {

constexpr size_t kMaxHeaderList = 16777216;         // largest header list we accept
constexpr uint32_t kMaxEstimatedWindow = 16777216;  // window estimation stops here
// A stream's send window grown past the largest HTTP/2 allows.
constexpr const char* kStreamWindowTooLarge = "stream window above 2^31-1";

// A fatal PROTOCOL_ERROR: the peer broke the protocol as `what` says.
Http2Error ProtocolError(std::string_view what) {
  return Http2Error::Fatal(ErrorCode::PROTOCOL_ERROR, std::string(what));
}

}  // namespace

std::optional<Http2Error> Connection::Receive(std::span<const uint8_t> bytes, Effects& fx) {
  reader_.Append(bytes);
  while (!ReadingPaused()) {
    std::optional<Http2Error> error;
    auto next = reader_.Take(error);
    if (error) return error;  // a frame too long to read: always fatal
    if (!next) return std::nullopt;
    if (auto fatal = HandleFrame(next->header, next->payload, fx)) return fatal;
  }
  return std::nullopt;
}

std::optional<Http2Error> Connection::HandleFrame(const http2::FrameHeader& header,
                                                  std::span<const uint8_t> payload, Effects& fx) {
  if (header.stream_id != 0) {
    if (auto it = streams_.find(header.stream_id); it != streams_.end()) {
      it->second->peer_spoke = true;
    }
  }
  auto decoded = http2::DecodeFrame(header, payload);
  if (auto* e = std::get_if<Http2Error>(&decoded)) {
    if (e->IsFatal()) return *e;
    return OnStreamError(*e, fx);
  }
  const http2::Frame& frame = std::get<http2::Frame>(decoded);
  std::optional<http2::HeaderBlockSequencer::Fragment> fragment;
  if (auto e = sequencer_.Accept(frame, fragment)) return e;
  if (fragment) return OnHeaderFragment(*fragment, fx);
  return OnFrame(frame, fx);
}

std::optional<Http2Error> Connection::OnFrame(const http2::Frame& frame, Effects& fx) {
  if (const auto* f = std::get_if<http2::DataFrame>(&frame)) return OnData(*f, fx);
  if (const auto* r = std::get_if<http2::RstStreamFrame>(&frame)) return OnRstStream(*r, fx);
  if (const auto* s = std::get_if<http2::SettingsFrame>(&frame)) return OnSettings(*s, fx);
  if (const auto* w = std::get_if<http2::WindowUpdateFrame>(&frame)) return OnWindowUpdate(*w, fx);
  if (const auto* p = std::get_if<http2::PingFrame>(&frame)) {
    OnPing(*p, fx);
  } else if (const auto* g = std::get_if<http2::GoAwayFrame>(&frame)) {
    OnGoAway(*g, fx);
  } else if (std::holds_alternative<http2::PushPromiseFrame>(frame)) {
    return ProtocolError("received PUSH_PROMISE");
  }
  return std::nullopt;  // PRIORITY and unknown frame types: nothing to do
}

std::optional<Http2Error> Connection::OnData(const http2::DataFrame& f, Effects& fx) {
  if (!WasOpened(f.stream_id)) return ProtocolError("DATA on a stream the client never opened");
  if (uint64_t{recv_unacked_} + f.flow_length > recv_window_) {
    return Http2Error::Fatal(ErrorCode::FLOW_CONTROL_ERROR, "DATA beyond the connection window");
  }
  auto it = streams_.find(f.stream_id);
  CountReceived(f.flow_length, it != streams_.end() && it->second->streaming, fx);
  if (it == streams_.end()) return std::nullopt;  // the call has finished; the bytes count above
  StreamState& s = *it->second;
  if (!s.failed && !s.reset && AcceptData(s, f.flow_length, fx)) DeliverData(s, f, fx);
  return std::nullopt;
}

bool Connection::AcceptData(StreamState& s, uint32_t flow_length, Effects& fx) {
  if (!s.headers_seen) {
    FailStream(s, Status(Code::kInternal, "received DATA before the response headers"),
               ErrorCode::PROTOCOL_ERROR, fx);
    return false;
  }
  if (s.remote_ended) {
    FailStream(s, Status(Code::kInternal, "received DATA after the end of the stream"),
               ErrorCode::STREAM_CLOSED, fx);
    return false;
  }
  if (!s.inflow.OnData(flow_length)) {
    FailStream(s,
               Status(Code::kInternal, "received " + std::to_string(s.inflow.Outstanding()) +
                                           "-bytes data exceeding the limit " +
                                           std::to_string(s.inflow.Allowed()) + " bytes"),
               ErrorCode::FLOW_CONTROL_ERROR, fx);
    return false;
  }
  return true;
}

void Connection::DeliverData(StreamState& s, const http2::DataFrame& f, Effects& fx) {
  s.inflow.MessageBytesArrived(static_cast<uint32_t>(f.data.size()));
  if (uint32_t padding = f.flow_length - static_cast<uint32_t>(f.data.size()); padding > 0) {
    if (uint32_t inc = s.inflow.OnConsumed(padding)) QueueWindowUpdate(s.id, inc, fx);
  }
  if (!f.data.empty()) {
    Deliver(s, StreamEvent{StreamEvent::Kind::kData, {}, false, std::string(AsText(f.data))}, fx);
  }
  if (f.end_stream) {
    OnRemoteEnd(s, false, fx);
    Deliver(
        s,
        StreamEvent{StreamEvent::Kind::kEnd,
                    {},
                    false,
                    {},
                    Status(Code::kInternal, "server closed the stream without sending trailers")},
        fx);
  }
}

void Connection::CountReceived(uint32_t n, bool paced, Effects& fx) {
  recv_unacked_ += n;
  if (recv_unacked_ >= recv_window_ / 4) {
    QueueWindowUpdate(0, recv_unacked_, fx);
    recv_unacked_ = 0;
  }
  // A measurement that enlarged nothing shows the peer sends well within
  // the window; on a stream, the next waits for a message of the client's
  // or a window's worth of data.
  if (!ping_outstanding_ && since_measured_ != UINT64_MAX) since_measured_ += n;
  if (!ping_outstanding_ && recv_window_ < kMaxEstimatedWindow &&
      (!paced || sent_since_measured_ || since_measured_ >= recv_window_)) {
    // Window estimation: return what we hold first, then measure.
    if (recv_unacked_ > 0) {
      QueueWindowUpdate(0, recv_unacked_, fx);
      recv_unacked_ = 0;
    }
    std::string ping;
    http2::AppendPing(ping, false, kMeasuringPing);
    QueueOwn(std::move(ping), fx);
    ping_outstanding_ = true;
    ping_sample_ = 0;
    since_measured_ = 0;
    sent_since_measured_ = false;
  }
  if (ping_outstanding_) ping_sample_ += n;
}

std::optional<Http2Error> Connection::OnHeaderFragment(
    const http2::HeaderBlockSequencer::Fragment& f, Effects& fx) {
  if (f.first) {
    if (!WasOpened(f.stream_id))
      return ProtocolError("HEADERS on a stream the client never opened");
    decoder_.Begin(kMaxHeaderList);
  }
  // Decoded as it arrives; past the list limit nothing is kept.
  const Http2Error kInvalid =
      Http2Error::Fatal(ErrorCode::COMPRESSION_ERROR, "invalid header block");
  if (decoder_.Feed(f.bytes) == hpack::DecodeResult::kCompressionError) return kInvalid;
  if (!f.last) return std::nullopt;
  hpack::HeaderList list;
  hpack::DecodeResult r = decoder_.Finish(list);
  if (r == hpack::DecodeResult::kCompressionError) return kInvalid;
  OnHeaderList(f, r, std::move(list), fx);
  return std::nullopt;
}

void Connection::OnHeaderList(const http2::HeaderBlockSequencer::Fragment& f, hpack::DecodeResult r,
                              hpack::HeaderList list, Effects& fx) {
  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (s.failed || s.reset) return;
  if (f.depends_on_itself) {
    // A stream error found in the HEADERS frame, reported now that its
    // block has kept the HPACK state in step.
    Status st = ResetStatus(static_cast<uint32_t>(ErrorCode::PROTOCOL_ERROR), false);
    FailStream(s, Status(st.code(), "stream depends on itself"), ErrorCode::PROTOCOL_ERROR, fx);
    return;
  }
  if (r == hpack::DecodeResult::kListTooLarge) {
    FailStream(s, Status(Code::kInternal, "peer header list size exceeded limit"),
               ErrorCode::FRAME_SIZE_ERROR, fx);
    return;
  }
  if (s.remote_ended) {
    FailStream(s, Status(Code::kInternal, "received HEADERS after the end of the stream"),
               ErrorCode::STREAM_CLOSED, fx);
    return;
  }
  if (auto bad = http2::CheckResponseHeaders(list)) {
    FailStream(s, Status(Code::kInternal, *bad), ErrorCode::PROTOCOL_ERROR, fx);
    return;
  }
  s.headers_seen = true;
  Deliver(s, StreamEvent{StreamEvent::Kind::kHeaders, std::move(list), f.end_stream}, fx);
  if (f.end_stream) OnRemoteEnd(s, true, fx);
}

std::optional<Http2Error> Connection::OnRstStream(const http2::RstStreamFrame& f, Effects& fx) {
  if (!WasOpened(f.stream_id)) {
    return ProtocolError("RST_STREAM on a stream the client never opened");
  }
  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return std::nullopt;
  StreamState& s = *it->second;
  s.reset = true;
  DropQueuedData(s.id);
  if (s.failed) return std::nullopt;
  s.failed = true;
  StreamEvent e{StreamEvent::Kind::kError,
                {},
                false,
                {},
                ResetStatus(f.error_code, false),
                f.error_code == static_cast<uint32_t>(ErrorCode::REFUSED_STREAM)};
  e.peer_reset = f.error_code;
  Deliver(s, std::move(e), fx);
  return std::nullopt;
}

std::optional<Http2Error> Connection::OnStreamError(const Http2Error& e, Effects& fx) {
  if (!WasOpened(e.stream_id)) {
    // A stream that was never opened is idle: no reset may name it.
    return ProtocolError(e.description + " on a stream the client never opened");
  }
  // The call's status follows the fault found; the reset says PROTOCOL_ERROR.
  auto it = streams_.find(e.stream_id);
  if (it == streams_.end()) {
    std::string rst;
    http2::AppendRstStream(rst, e.stream_id, ErrorCode::PROTOCOL_ERROR);
    QueueOwn(std::move(rst), fx);
    return std::nullopt;
  }
  Status st = ResetStatus(static_cast<uint32_t>(e.code), false);
  FailStream(*it->second, InvalidFrameError(st.code(), e.description), ErrorCode::PROTOCOL_ERROR,
             fx);
  return std::nullopt;
}

std::optional<Http2Error> Connection::ApplySettings(const http2::SettingsFrame& f, Effects& fx) {
  for (const auto& [id, value] : f.values) {
    switch (static_cast<http2::SettingId>(id)) {
      case http2::SettingId::HEADER_TABLE_SIZE:
        encoder_.SetPeerTableSize(value);
        break;
      case http2::SettingId::MAX_CONCURRENT_STREAMS:
        max_concurrent_ = value;
        break;
      case http2::SettingId::INITIAL_WINDOW_SIZE: {
        int64_t delta = int64_t{value} - peer_initial_window_;
        for (auto& [sid, s] : streams_) {
          s->send_window += delta;
          if (s->send_window > http2::kMaxWindow) {
            return Http2Error::Fatal(ErrorCode::FLOW_CONTROL_ERROR, kStreamWindowTooLarge);
          }
        }
        peer_initial_window_ = value;
        if (delta > 0) NoteSendRoom(std::nullopt, fx);
        break;
      }
      case http2::SettingId::MAX_HEADER_LIST_SIZE:
        peer_max_header_list_ = value;
        break;
      default:
        break;
    }
  }
  fx.output = fx.streams = true;
  return std::nullopt;
}

std::optional<Http2Error> Connection::OnSettings(const http2::SettingsFrame& f, Effects& fx) {
  if (f.ack) return std::nullopt;
  if (auto e = ApplySettings(f, fx)) return e;
  std::string ack;
  http2::AppendSettingsAck(ack);
  QueueAnswer(std::move(ack), fx);
  return std::nullopt;
}

void Connection::OnPing(const http2::PingFrame& f, Effects& fx) {
  if (!f.ack) {
    std::string ack;
    http2::AppendPing(ack, true, f.data);
    QueueAnswer(std::move(ack), fx);
    return;
  }
  if (f.data != kMeasuringPing || !ping_outstanding_) return;
  ping_outstanding_ = false;
  // Enlarge the windows when the peer sent at least 0.66 of the window
  // during the measurement.
  if (ping_sample_ * 100 < uint64_t{recv_window_} * 66) return;
  uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(ping_sample_ * 2, kMaxEstimatedWindow));
  if (grown <= recv_window_) return;
  std::string frames;
  http2::AppendWindowUpdate(frames, 0, grown - recv_window_);
  std::pair<http2::SettingId, uint32_t> v[] = {{http2::SettingId::INITIAL_WINDOW_SIZE, grown}};
  http2::AppendSettings(frames, v);
  QueueOwn(std::move(frames), fx);
  recv_window_ = grown;
  stream_recv_window_ = grown;
  since_measured_ = UINT64_MAX;  // the peer may send faster still: measure again at once
  for (auto& [id, s] : streams_) s->inflow.SetLimit(grown);
}

void Connection::OnGoAway(const http2::GoAwayFrame& f, Effects& fx) {
  if (f.error_code == static_cast<uint32_t>(ErrorCode::ENHANCE_YOUR_CALM) &&
      AsText(f.debug_data) == "too_many_pings") {
    ++fx.too_many_pings;  // one line for each, however many a read brings
  }
  if (closing()) return;
  state_ = State::kDraining;
  // Streams above the last one the peer will process, and those whose
  // HEADERS have not left yet, end unprocessed: their calls go elsewhere,
  // and nothing more of them goes out on this connection.
  for (auto& [id, s] : streams_) {
    bool unsent = s->headers == StreamState::Headers::kQueued;
    if (id > f.last_stream_id || unsent) {
      if (unsent) {
        DropQueuedData(id);
        uint32_t sid = id;  // a structured binding cannot be captured
        std::erase_if(queue_, [sid](const OutItem& i) { return i.headers_of == sid; });
        ReleaseHeaders(*s, fx);  // nothing waits for them any more
        s->reset = true;         // never seen by the peer: nothing to reset
      }
      DropQueuedData(id);  // the peer will not process what waits to go out
      FailStream(*s, DrainingError(), std::nullopt, fx, true);
    }
  }
  fx.stopped_taking_streams = fx.streams = true;
  EndIfDrained(fx);
}

std::optional<Http2Error> Connection::OnWindowUpdate(const http2::WindowUpdateFrame& f,
                                                     Effects& fx) {
  if (f.stream_id == 0) {
    send_window_ += f.increment;
    if (send_window_ > http2::kMaxWindow) {
      return Http2Error::Fatal(ErrorCode::FLOW_CONTROL_ERROR, "connection window above 2^31-1");
    }
    NoteSendRoom(std::nullopt, fx);
    fx.output = true;
    return std::nullopt;
  }
  if (!WasOpened(f.stream_id)) {
    return ProtocolError("WINDOW_UPDATE on a stream the client never opened");
  }
  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return std::nullopt;
  StreamState& s = *it->second;
  s.send_window += f.increment;
  if (s.send_window > http2::kMaxWindow) {
    FailStream(s, Status(Code::kInternal, kStreamWindowTooLarge), ErrorCode::FLOW_CONTROL_ERROR,
               fx);
  }
  NoteSendRoom(f.stream_id, fx);
  fx.output = true;
  return std::nullopt;
}

}  // namespace reedrpc::transport
