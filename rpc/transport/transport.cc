#include "rpc/transport/transport.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "rpc/base/byte_reader.h"
#include "rpc/base/log.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/header_checks.h"

namespace reedrpc::transport {

using http2::ErrorCode;

namespace {

constexpr size_t kMaxHeaderList = 16777216;         // largest header list we accept
constexpr uint32_t kMaxEstimatedWindow = 16777216;  // window estimation stops here
constexpr size_t kMaxQueuedAnswers = 1 << 20;       // SETTINGS/PING answers not yet written
constexpr size_t kWriteBatch = 256 * 1024;          // bytes gathered for one write
constexpr uint32_t kUnlimitedStreams = 0xffffffffu;
constexpr std::string_view kShutdownDebug = "client transport shutdown";

std::string ConnectionErrorText(const http2::FrameError& e) {
  return "connection error: " + http2::ErrorCodeName(static_cast<uint32_t>(e.code)) + ": " +
         e.description;
}

}  // namespace

Status ResetStatus(uint32_t code, bool deadline_passed) {
  Code c;
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::NO_ERROR:
    case ErrorCode::PROTOCOL_ERROR:
    case ErrorCode::INTERNAL_ERROR:
    case ErrorCode::SETTINGS_TIMEOUT:
    case ErrorCode::STREAM_CLOSED:
    case ErrorCode::FRAME_SIZE_ERROR:
    case ErrorCode::COMPRESSION_ERROR:
    case ErrorCode::CONNECT_ERROR:
    case ErrorCode::HTTP_1_1_REQUIRED:
      c = Code::kInternal;
      break;
    case ErrorCode::FLOW_CONTROL_ERROR:
    case ErrorCode::ENHANCE_YOUR_CALM:
      c = Code::kResourceExhausted;
      break;
    case ErrorCode::REFUSED_STREAM:
      c = Code::kUnavailable;
      break;
    case ErrorCode::CANCEL:
      c = deadline_passed ? Code::kDeadlineExceeded : Code::kCanceled;
      break;
    case ErrorCode::INADEQUATE_SECURITY:
      c = Code::kPermissionDenied;
      break;
    default:
      c = Code::kUnknown;
  }
  return Status(c,
                "stream terminated by RST_STREAM with error code: " + http2::ErrorCodeName(code));
}

struct Transport::StreamState {
  StreamState(uint32_t stream_id, int64_t send, uint32_t recv)
      : id(stream_id), send_window(send), inflow(recv) {}
  const uint32_t id;
  std::deque<StreamEvent> events;
  std::condition_variable_any cv;
  bool headers_seen = false;
  bool remote_ended = false;  // END_STREAM received
  bool local_ended = false;   // END_STREAM handed to the socket
  bool reset = false;         // RST_STREAM sent or received
  bool failed = false;        // an error was delivered; nothing more is
  // Where the stream's HEADERS frame is: in the queue, taken by the writer,
  // or handed to the socket. One never handed over was never seen by the
  // peer, so its call may be sent again elsewhere.
  enum class Headers { kQueued, kWriting, kWritten } headers = Headers::kQueued;
  int64_t send_window;
  StreamInflow inflow;
};

// ---- Stream -------------------------------------------------------------

Stream::~Stream() {
  if (!finished_) Finish(ErrorCode::CANCEL);
}

void Stream::SendLast(std::string bytes) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  auto it = t.streams_.find(id_);
  if (it == t.streams_.end() || it->second->reset || t.state_ == Transport::State::kClosing) return;
  Transport::OutItem item;
  item.data = Transport::OutData{id_, std::move(bytes), 0, true};
  t.queue_.push_back(std::move(item));
  t.writer_cv_.notify_all();
}

WaitOutcome Stream::Next(const CallContext& ctx, StreamEvent& out) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  auto it = t.streams_.find(id_);
  if (it == t.streams_.end()) {
    out = StreamEvent{
        StreamEvent::Kind::kError, {}, false, {}, Status(Code::kInternal, "stream is gone"), false};
    return WaitOutcome::kReady;
  }
  std::shared_ptr<Transport::StreamState> s = it->second;
  WaitOutcome w = WaitUnder(s->cv, t.mu_, ctx, [&] { return !s->events.empty(); });
  if (w != WaitOutcome::kReady) return w;
  out = std::move(s->events.front());
  s->events.pop_front();
  return WaitOutcome::kReady;
}

void Stream::Consumed(size_t n) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  auto it = t.streams_.find(id_);
  if (it == t.streams_.end()) return;
  Transport::StreamState& s = *it->second;
  uint32_t inc = s.inflow.OnConsumed(static_cast<uint32_t>(n));
  if (inc > 0 && !s.remote_ended && !s.reset && t.state_ != Transport::State::kClosing) {
    t.QueueWindowUpdate(id_, inc);
  }
}

void Stream::BeforeMessage(size_t n, size_t have) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  auto it = t.streams_.find(id_);
  if (it == t.streams_.end()) return;
  Transport::StreamState& s = *it->second;
  if (s.remote_ended || s.reset || t.state_ == Transport::State::kClosing) return;
  uint32_t inc = s.inflow.BeforeMessage(static_cast<uint32_t>(std::min<size_t>(n, 0x7fffffff)),
                                        static_cast<uint32_t>(std::min<size_t>(have, 0x7fffffff)));
  if (inc > 0) {
    t.QueueWindowUpdate(id_, inc);
  }
}

void Stream::Finish(std::optional<ErrorCode> reset, bool even_if_ended) {
  if (finished_) return;
  finished_ = true;
  transport_->RemoveStream(id_, reset, even_if_ended);
}

// ---- Transport: lifecycle -----------------------------------------------

std::shared_ptr<Transport> Transport::Start(Handshake handshake, TransportListener* listener) {
  std::shared_ptr<Transport> t(new Transport(std::move(handshake), listener));
  t->writer_ = std::thread([p = t.get()] { p->WriterLoop(); });
  t->reader_ = std::thread([p = t.get()] { p->ReaderLoop(); });
  return t;
}

Transport::Transport(Handshake handshake, TransportListener* listener)
    : fd_(std::move(handshake.fd)),
      connection_text_(std::move(handshake.connection_text)),
      listener_(listener),
      in_(std::move(handshake.leftover)) {
  SetBlocking(fd_.get(), true);
  MutexLock lock(mu_);
  bool has_limit = false;
  for (const auto& [id, value] : handshake.settings.values) {
    has_limit |= id == static_cast<uint16_t>(http2::SettingId::MAX_CONCURRENT_STREAMS);
  }
  (void)ApplySettings(handshake.settings);  // a first SETTINGS of valid values cannot fail here
  if (!has_limit) max_concurrent_ = kUnlimitedStreams;
  if (!handshake.settings.ack) {
    std::string ack;
    http2::AppendSettingsAck(ack);
    QueueFrame(std::move(ack));
  }
}

Transport::~Transport() { Close(); }

bool Transport::Usable() {
  MutexLock lock(mu_);
  return state_ == State::kOpen;
}

bool Transport::Closing() {
  MutexLock lock(mu_);
  return state_ == State::kClosing;
}

void Transport::SetNextStreamIdForTest(uint32_t id) {
  MutexLock lock(mu_);
  next_stream_id_ = id;
}

bool Transport::ClosedForTest() {
  MutexLock lock(mu_);
  return joined_;
}

void Transport::Close() {
  log::DeferLines defer;  // written once both locks are released
  MutexLock join_lock(join_mu_);
  bool gave_up = false;
  {
    MutexLock lock(mu_);
    if (joined_) return;
    // The owner closes, so the listener (the owner) is not told.
    BeginClose(Status(Code::kCanceled, "grpc: the client connection is closing"), true);
    timeval tv{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    gave_up = !state_cv_.wait_until(mu_, give_up,
                                    [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return writer_done_; });
  }
  if (gave_up) {
    log::Info("transport",
              "Failed to write a GOAWAY frame as part of connection close after 5s. Giving up "
              "and closing the transport.");
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  MutexLock lock(mu_);
  joined_ = true;
  fd_.Reset();
}

bool Transport::BeginClose(Status stream_status, bool send_goaway) {
  if (state_ == State::kClosing) return false;
  state_ = State::kClosing;
  for (auto& [id, s] : streams_) {
    if (!s->failed) {
      FailStream(*s, stream_status, std::nullopt, s->headers != StreamState::Headers::kWritten);
    }
  }
  blocked_.clear();
  std::erase_if(queue_, [](const OutItem& i) { return i.data.has_value(); });
  if (send_goaway) {
    std::string f;
    http2::AppendGoAway(f, (next_stream_id_ - 2) & 0x7fffffff, ErrorCode::NO_ERROR, kShutdownDebug);
    queue_.push_back(OutItem{std::move(f), std::nullopt});
  }
  writer_cv_.notify_all();
  state_cv_.notify_all();
  return true;
}

void Transport::NotifyListener() {
  if (listener_) listener_->OnTransportChanged(this);
}

// ---- Transport: streams -------------------------------------------------

Transport::Opened Transport::OpenStream(const CallContext& ctx,
                                        const std::function<Result<hpack::HeaderList>()>& build) {
  Opened opened = OpenStreamLocked(ctx, build);
  bool notify;
  {
    MutexLock lock(mu_);
    notify = std::exchange(notify_after_open_, false);
  }
  if (notify) NotifyListener();
  return opened;
}

Transport::Opened Transport::OpenStreamLocked(
    const CallContext& ctx, const std::function<Result<hpack::HeaderList>()>& build) {
  MutexLock lock(mu_);
  WaitOutcome w = WaitUnder(state_cv_, mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
    return state_ != State::kOpen || streams_.size() < max_concurrent_;
  });
  if (w == WaitOutcome::kDeadline)
    return {nullptr, Status(Code::kDeadlineExceeded, "context deadline exceeded")};
  if (w == WaitOutcome::kCanceled) return {nullptr, Status(Code::kCanceled, "context canceled")};
  if (state_ != State::kOpen) return {nullptr, std::nullopt, true};
  if (next_stream_id_ > 0x7fffffff) {
    // Stream identifiers are used up: drain, as after a GOAWAY, so that the
    // channel moves on to a new connection; this call asks again.
    state_ = State::kDraining;
    if (streams_.empty())
      BeginClose(Status(Code::kUnavailable, "the connection is draining"), false);
    notify_after_open_ = true;
    return {nullptr, std::nullopt, true};
  }

  if (streams_.empty() && PeerHasShutDown(fd_.get())) {
    // The service closed its side while no call was open (its EOF may not
    // have been read yet): no new call starts here. Drain, so that the
    // channel moves on to a new connection; this call asks again.
    state_ = State::kDraining;
    BeginClose(Status(Code::kUnavailable, "the connection is draining"), false);
    notify_after_open_ = true;
    return {nullptr, std::nullopt, true};
  }

  Result<hpack::HeaderList> headers = build();
  if (!headers.ok()) return {nullptr, *headers.error().status()};
  if (peer_max_header_list_) {
    uint64_t size = 0;
    for (const auto& f : *headers) size += hpack::FieldSize(f.name.size(), f.value.size());
    if (size > *peer_max_header_list_) {
      return {nullptr,
              Status(Code::kInternal, "header list size to send violates the maximum size (" +
                                          std::to_string(*peer_max_header_list_) +
                                          " bytes) set by server")};
    }
  }
  uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  streams_[id] = std::make_shared<StreamState>(id, peer_initial_window_, stream_recv_window_);
  last_stream_opened_ = id;

  std::vector<hpack::EncodeField> fields;
  for (const auto& f : *headers) fields.push_back({f.name, f.value, f.name != "grpc-timeout"});
  std::string block, frames;
  encoder_.Encode(fields, block);
  http2::AppendHeaders(frames, id, block, false);
  // The writer is woken by the message (or the reset) that follows at once,
  // so that the header list and the message leave in one write.
  queue_.push_back(OutItem{std::move(frames), std::nullopt, false, id});
  return {std::make_unique<Stream>(shared_from_this(), id), std::nullopt};
}

void Transport::RemoveStream(uint32_t id, std::optional<ErrorCode> reset, bool even_if_ended) {
  bool began = false;
  {
    MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& s = *it->second;
    if (reset && !s.reset && state_ != State::kClosing && (even_if_ended || !s.remote_ended)) {
      DropQueuedData(id);
      std::string f;
      http2::AppendRstStream(f, id, *reset);
      QueueFrame(std::move(f));
    }
    streams_.erase(it);
    state_cv_.notify_all();
    writer_cv_.notify_all();  // whatever this stream queued goes out now
    if (state_ == State::kDraining && streams_.empty()) {
      began = BeginClose(Status(Code::kUnavailable, "the connection is draining"), false);
    }
  }
  if (began) NotifyListener();
}

void Transport::QueueWindowUpdate(uint32_t stream_id, uint32_t increment) {
  std::string f;
  http2::AppendWindowUpdate(f, stream_id, increment);
  QueueFrame(std::move(f));
}

void Transport::QueueFrame(std::string frame) {
  own_bytes_ += frame.size();
  queue_.push_back(OutItem{std::move(frame), std::nullopt, true});
  writer_cv_.notify_all();
}

bool Transport::WasOpened(uint32_t stream_id) const {
  return (stream_id & 1) == 1 && stream_id < next_stream_id_;
}

void Transport::WaitForOwnFramesToDrain() {
  MutexLock lock(mu_);
  state_cv_.wait(mu_, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
    return own_bytes_ < kMaxQueuedAnswers || state_ == State::kClosing;
  });
}

void Transport::Deliver(StreamState& s, StreamEvent event) {
  if (event.kind == StreamEvent::Kind::kData && !s.events.empty() &&
      s.events.back().kind == StreamEvent::Kind::kData) {
    s.events.back().data += event.data;
  } else {
    s.events.push_back(std::move(event));
  }
  s.cv.notify_all();
}

void Transport::FailStream(StreamState& s, Status status, std::optional<ErrorCode> reset,
                           bool unprocessed) {
  if (s.failed) return;
  s.failed = true;
  if (reset && !s.reset) {
    DropQueuedData(s.id);
    std::string f;
    http2::AppendRstStream(f, s.id, *reset);
    QueueFrame(std::move(f));
  }
  if (reset) s.reset = true;
  Deliver(s, StreamEvent{StreamEvent::Kind::kError, {}, false, {}, std::move(status), unprocessed});
}

void Transport::DropQueuedData(uint32_t stream_id) {
  blocked_.erase(stream_id);
  std::erase_if(queue_, [&](const OutItem& i) { return i.data && i.data->stream_id == stream_id; });
}

// ---- Writer -------------------------------------------------------------

void Transport::WriterLoop() {
  MutexLock lock(mu_);
  bool failed = false;
  for (;;) {
    auto sendable = [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
      if (!queue_.empty() || state_ == State::kClosing) return true;
      if (send_window_ <= 0) return false;
      for (const auto& [id, d] : blocked_) {
        auto it = streams_.find(id);
        if (it != streams_.end() && it->second->send_window > 0) return true;
      }
      return false;
    };
    writer_cv_.wait(mu_, sendable);

    std::string buf;
    auto take_data = [&](OutData& d) RP_NO_THREAD_SAFETY_ANALYSIS {
      auto it = streams_.find(d.stream_id);
      if (it == streams_.end() || it->second->reset) return true;  // stream gone: drop
      StreamState& s = *it->second;
      while (d.offset < d.bytes.size()) {
        int64_t allowed = std::min<int64_t>({send_window_, s.send_window,
                                             static_cast<int64_t>(http2::kMaxFramePayload),
                                             static_cast<int64_t>(d.bytes.size() - d.offset)});
        if (allowed <= 0) return false;
        bool last = d.offset + allowed == d.bytes.size();
        http2::AppendData(buf, d.stream_id, std::string_view(d.bytes).substr(d.offset, allowed),
                          last && d.end_stream);
        if (last && d.end_stream) s.local_ended = true;  // half-closed once this goes out
        d.offset += allowed;
        send_window_ -= allowed;
        s.send_window -= allowed;
      }
      return true;
    };
    for (auto it = blocked_.begin(); it != blocked_.end() && buf.size() < kWriteBatch;) {
      it = take_data(it->second) ? blocked_.erase(it) : std::next(it);
    }
    size_t own_taken = 0;
    std::vector<std::pair<uint32_t, size_t>> headers;  // stream, end of its HEADERS in buf
    while (!queue_.empty() && buf.size() < kWriteBatch) {
      OutItem item = std::move(queue_.front());
      queue_.pop_front();
      if (item.data) {
        if (!take_data(*item.data)) blocked_[item.data->stream_id] = std::move(*item.data);
        continue;
      }
      buf += item.frame;
      if (item.own) own_taken += item.frame.size();
      if (item.headers_of != 0) {
        if (auto it = streams_.find(item.headers_of); it != streams_.end()) {
          it->second->headers = StreamState::Headers::kWriting;
          headers.emplace_back(item.headers_of, buf.size());
        }
      }
    }
    bool finishing = state_ == State::kClosing && queue_.empty();

    if (!buf.empty()) {
      mu_.unlock();
      size_t done = 0;
      int err = 0;
      while (done < buf.size()) {
        ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : EPIPE;
          break;
        }
        done += static_cast<size_t>(n);
      }
      mu_.lock();
      own_bytes_ -= own_taken;
      for (auto [id, end] : headers) {
        if (auto it = streams_.find(id); it != streams_.end()) {
          it->second->headers =
              end <= done ? StreamState::Headers::kWritten : StreamState::Headers::kQueued;
        }
      }
      state_cv_.notify_all();
      if (err != 0) {
        failed = true;
        std::string text = "write " + connection_text_ + ": write: " + ErrnoText(err);
        bool began = BeginClose(Status(Code::kUnavailable, text), false);
        if (began) {
          mu_.unlock();
          NotifyListener();
          mu_.lock();
        }
      }
    }
    if (failed || finishing) break;
  }
  writer_done_ = true;
  state_cv_.notify_all();
  mu_.unlock();
  ::shutdown(fd_.get(), SHUT_RDWR);
  mu_.lock();
}

// ---- Reader -------------------------------------------------------------

bool Transport::ReadMore(std::string& error) {
  if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      error = in_.size() > in_pos_ ? "unexpected EOF" : "EOF";
    } else {
      error = "read " + connection_text_ + ": read: " + ErrnoText(errno);
    }
    return false;
  }
}

void Transport::ReaderLoop() {
  std::string error;
  for (;;) {
    while (in_.size() - in_pos_ < http2::kFrameHeaderSize) {
      if (!ReadMore(error)) goto failed;
    }
    {
      auto* p = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
      http2::FrameHeader h = http2::ParseFrameHeader(std::span<const uint8_t, 9>(p, 9));
      if (auto e = http2::CheckFrameLength(h)) {
        error = ConnectionErrorText(*e);
        goto failed;
      }
      while (in_.size() - in_pos_ < http2::kFrameHeaderSize + h.length) {
        if (!ReadMore(error)) goto failed;
      }
      p = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
      std::optional<std::string> fatal;
      HandleFrame(h, std::span<const uint8_t>(p + 9, h.length), fatal);
      in_pos_ += http2::kFrameHeaderSize + h.length;
      if (fatal) {
        error = *fatal;
        goto failed;
      }
      WaitForOwnFramesToDrain();
    }
  }
failed:
  bool began;
  {
    MutexLock lock(mu_);
    began = BeginClose(Status(Code::kUnavailable, "error reading from server: " + error), true);
  }
  if (began) {
    log::Info("transport", "closing the connection: error reading from server: " + error, 2);
    NotifyListener();
  }
}

void Transport::HandleFrame(const http2::FrameHeader& header, std::span<const uint8_t> payload,
                            std::optional<std::string>& fatal) {
  auto decoded = http2::DecodeFrame(header, payload);
  if (auto* e = std::get_if<http2::FrameError>(&decoded)) {
    if (e->connection) {
      fatal = ConnectionErrorText(*e);
    } else {
      OnStreamError(*e, fatal);
    }
    return;
  }
  const http2::Frame& frame = std::get<http2::Frame>(decoded);
  std::optional<http2::HeaderBlockSequencer::Fragment> fragment;
  if (auto e = sequencer_.Accept(frame, fragment)) {
    fatal = ConnectionErrorText(*e);
    return;
  }
  if (fragment) {
    OnHeaderFragment(*fragment, fatal);
    return;
  }
  if (const auto* f = std::get_if<http2::DataFrame>(&frame)) {
    OnData(*f, fatal);
  } else if (const auto* r = std::get_if<http2::RstStreamFrame>(&frame)) {
    OnRstStream(*r, fatal);
  } else if (const auto* s = std::get_if<http2::SettingsFrame>(&frame)) {
    OnSettings(*s, fatal);
  } else if (const auto* pi = std::get_if<http2::PingFrame>(&frame)) {
    OnPing(*pi);
  } else if (const auto* g = std::get_if<http2::GoAwayFrame>(&frame)) {
    OnGoAway(*g);
  } else if (const auto* w = std::get_if<http2::WindowUpdateFrame>(&frame)) {
    OnWindowUpdate(*w, fatal);
  } else if (std::holds_alternative<http2::PushPromiseFrame>(frame)) {
    fatal = "connection error: PROTOCOL_ERROR: received PUSH_PROMISE";
  }
  // PRIORITY and unknown frame types: nothing to do.
}

void Transport::OnData(const http2::DataFrame& f, std::optional<std::string>& fatal) {
  MutexLock lock(mu_);
  if (!WasOpened(f.stream_id)) {
    fatal = "connection error: PROTOCOL_ERROR: DATA on a stream the client never opened";
    return;
  }
  if (uint64_t{recv_unacked_} + f.flow_length > recv_window_) {
    fatal = "connection error: FLOW_CONTROL_ERROR: DATA beyond the connection window";
    return;
  }
  recv_unacked_ += f.flow_length;
  if (recv_unacked_ >= recv_window_ / 4) {
    QueueWindowUpdate(0, recv_unacked_);
    recv_unacked_ = 0;
  }
  if (!ping_outstanding_ && recv_window_ < kMaxEstimatedWindow) {
    // Window estimation: return what we hold first, then measure.
    if (recv_unacked_ > 0) {
      QueueWindowUpdate(0, recv_unacked_);
      recv_unacked_ = 0;
    }
    std::string ping;
    http2::AppendPing(ping, false, kMeasuringPing);
    QueueFrame(std::move(ping));
    ping_outstanding_ = true;
    ping_sample_ = 0;
  }
  if (ping_outstanding_) ping_sample_ += f.flow_length;

  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return;  // the call has finished; the bytes only count above
  StreamState& s = *it->second;
  if (s.failed || s.reset) return;
  if (!s.headers_seen) {
    FailStream(s, Status(Code::kInternal, "received DATA before the response headers"),
               ErrorCode::PROTOCOL_ERROR);
    return;
  }
  if (s.remote_ended) {
    FailStream(s, Status(Code::kInternal, "received DATA after the end of the stream"),
               ErrorCode::STREAM_CLOSED);
    return;
  }
  if (!s.inflow.OnData(f.flow_length)) {
    FailStream(s,
               Status(Code::kInternal, "received " + std::to_string(s.inflow.Outstanding()) +
                                           "-bytes data exceeding the limit " +
                                           std::to_string(s.inflow.Allowed()) + " bytes"),
               ErrorCode::FLOW_CONTROL_ERROR);
    return;
  }
  if (uint32_t padding = f.flow_length - static_cast<uint32_t>(f.data.size()); padding > 0) {
    if (uint32_t inc = s.inflow.OnConsumed(padding)) {
      QueueWindowUpdate(s.id, inc);
    }
  }
  if (!f.data.empty()) {
    Deliver(s, StreamEvent{
                   StreamEvent::Kind::kData, {}, false, std::string(AsText(f.data)), {}, false});
  }
  if (f.end_stream) {
    OnRemoteEnd(s);
    Deliver(
        s, StreamEvent{StreamEvent::Kind::kEnd,
                       {},
                       false,
                       {},
                       Status(Code::kInternal, "server closed the stream without sending trailers"),
                       false});
  }
}

void Transport::OnHeaderFragment(const http2::HeaderBlockSequencer::Fragment& f,
                                 std::optional<std::string>& fatal) {
  if (f.first) {
    MutexLock lock(mu_);
    if (!WasOpened(f.stream_id)) {
      fatal = "connection error: PROTOCOL_ERROR: HEADERS on a stream the client never opened";
      return;
    }
    decoder_.Begin(kMaxHeaderList);
  }
  // Decoded as it arrives; past the list limit nothing is kept.
  if (decoder_.Feed(f.bytes) == hpack::DecodeResult::kCompressionError) {
    fatal = "connection error: COMPRESSION_ERROR: invalid header block";
    return;
  }
  if (!f.last) return;
  hpack::HeaderList list;
  hpack::DecodeResult r = decoder_.Finish(list);
  if (r == hpack::DecodeResult::kCompressionError) {
    fatal = "connection error: COMPRESSION_ERROR: invalid header block";
    return;
  }
  OnHeaderList(f, r, std::move(list), fatal);
}

void Transport::OnHeaderList(const http2::HeaderBlockSequencer::Fragment& f, hpack::DecodeResult r,
                             hpack::HeaderList list, std::optional<std::string>& /*fatal*/) {
  MutexLock lock(mu_);
  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (s.failed || s.reset) return;
  if (f.depends_on_itself) {
    // A stream error found in the HEADERS frame, reported now that its
    // block has kept the HPACK state in step.
    FailStream(s,
               Status(ResetStatus(static_cast<uint32_t>(ErrorCode::PROTOCOL_ERROR), false).code(),
                      "stream depends on itself"),
               ErrorCode::PROTOCOL_ERROR);
    return;
  }
  if (r == hpack::DecodeResult::kListTooLarge) {
    FailStream(s, Status(Code::kInternal, "peer header list size exceeded limit"),
               ErrorCode::FRAME_SIZE_ERROR);
    return;
  }
  if (s.remote_ended) {
    FailStream(s, Status(Code::kInternal, "received HEADERS after the end of the stream"),
               ErrorCode::STREAM_CLOSED);
    return;
  }
  if (auto bad = http2::CheckResponseHeaders(list)) {
    FailStream(s, Status(Code::kInternal, *bad), ErrorCode::PROTOCOL_ERROR);
    return;
  }
  s.headers_seen = true;
  Deliver(s,
          StreamEvent{StreamEvent::Kind::kHeaders, std::move(list), f.end_stream, {}, {}, false});
  if (f.end_stream) OnRemoteEnd(s);
}

void Transport::OnRemoteEnd(StreamState& s) {
  s.remote_ended = true;
  if (s.local_ended) return;
  // The peer finished before our END_STREAM went out: say we are done too,
  // and drop what we still had to send.
  DropQueuedData(s.id);
  std::string rst;
  http2::AppendRstStream(rst, s.id, ErrorCode::NO_ERROR);
  QueueFrame(std::move(rst));
  s.reset = s.local_ended = true;
}

void Transport::OnRstStream(const http2::RstStreamFrame& f, std::optional<std::string>& fatal) {
  MutexLock lock(mu_);
  if (!WasOpened(f.stream_id)) {
    fatal = "connection error: PROTOCOL_ERROR: RST_STREAM on a stream the client never opened";
    return;
  }
  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  s.reset = true;
  DropQueuedData(s.id);
  if (s.failed) return;
  s.failed = true;
  StreamEvent e{StreamEvent::Kind::kError,
                {},
                false,
                {},
                ResetStatus(f.error_code, false),
                f.error_code == static_cast<uint32_t>(ErrorCode::REFUSED_STREAM)};
  e.peer_reset = f.error_code;
  Deliver(s, std::move(e));
}

void Transport::OnStreamError(const http2::FrameError& e, std::optional<std::string>& fatal) {
  MutexLock lock(mu_);
  if (!WasOpened(e.stream_id)) {
    // A stream that was never opened is idle: no reset may name it.
    fatal = "connection error: PROTOCOL_ERROR: " + e.description +
            " on a stream the client never opened";
    return;
  }
  // The call's status follows the fault found; the reset says PROTOCOL_ERROR.
  auto it = streams_.find(e.stream_id);
  if (it == streams_.end()) {
    std::string rst;
    http2::AppendRstStream(rst, e.stream_id, ErrorCode::PROTOCOL_ERROR);
    QueueFrame(std::move(rst));
    return;
  }
  Status st = ResetStatus(static_cast<uint32_t>(e.code), false);
  FailStream(*it->second,
             Status(st.code(), e.description.empty() ? "received invalid frame" : e.description),
             ErrorCode::PROTOCOL_ERROR);
}

std::optional<std::string> Transport::ApplySettings(const http2::SettingsFrame& f) {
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
            return "connection error: FLOW_CONTROL_ERROR: stream window above 2^31-1";
          }
        }
        peer_initial_window_ = value;
        break;
      }
      case http2::SettingId::MAX_HEADER_LIST_SIZE:
        peer_max_header_list_ = value;
        break;
      default:
        break;
    }
  }
  writer_cv_.notify_all();
  state_cv_.notify_all();
  return std::nullopt;
}

void Transport::OnSettings(const http2::SettingsFrame& f, std::optional<std::string>& fatal) {
  if (f.ack) return;
  MutexLock lock(mu_);
  if (auto e = ApplySettings(f)) {
    fatal = *e;
    return;
  }
  std::string ack;
  http2::AppendSettingsAck(ack);
  QueueFrame(std::move(ack));
}

void Transport::OnPing(const http2::PingFrame& f) {
  MutexLock lock(mu_);
  if (f.ack) {
    if (f.data != kMeasuringPing || !ping_outstanding_) return;
    ping_outstanding_ = false;
    if (ping_sample_ * 100 < uint64_t{recv_window_} * 66) return;
    uint32_t grown =
        static_cast<uint32_t>(std::min<uint64_t>(ping_sample_ * 2, kMaxEstimatedWindow));
    if (grown <= recv_window_) return;
    std::string frames;
    http2::AppendWindowUpdate(frames, 0, grown - recv_window_);
    std::pair<http2::SettingId, uint32_t> v[] = {{http2::SettingId::INITIAL_WINDOW_SIZE, grown}};
    http2::AppendSettings(frames, v);
    QueueFrame(std::move(frames));
    recv_window_ = grown;
    stream_recv_window_ = grown;
    for (auto& [id, s] : streams_) s->inflow.SetLimit(grown);
    return;
  }
  std::string ack;
  http2::AppendPing(ack, true, f.data);
  QueueFrame(std::move(ack));
}

void Transport::OnGoAway(const http2::GoAwayFrame& f) {
  if (f.error_code == static_cast<uint32_t>(ErrorCode::ENHANCE_YOUR_CALM) &&
      AsText(f.debug_data) == "too_many_pings") {
    log::Error("transport",
               "Client received GoAway with error code ENHANCE_YOUR_CALM and debug data equal to "
               "ASCII \"too_many_pings\".");
  }
  {
    MutexLock lock(mu_);
    if (state_ == State::kClosing) return;
    state_ = State::kDraining;
    // Streams above the last one the peer will process, and those whose
    // HEADERS have not left yet, end unprocessed: their calls go elsewhere,
    // and nothing more of them goes out on this connection.
    for (auto& [id, s] : streams_) {
      bool unsent = s->headers == StreamState::Headers::kQueued;
      if (id > f.last_stream_id || unsent) {
        if (unsent) {
          DropQueuedData(id);
          std::erase_if(queue_, [id](const OutItem& i) { return i.headers_of == id; });
          s->reset = true;  // never seen by the peer: nothing to reset
        }
        FailStream(*s, Status(Code::kUnavailable, "the connection is draining"), std::nullopt,
                   true);
      }
    }
    if (streams_.empty())
      BeginClose(Status(Code::kUnavailable, "the connection is draining"), false);
    state_cv_.notify_all();
  }
  NotifyListener();
}

void Transport::OnWindowUpdate(const http2::WindowUpdateFrame& f,
                               std::optional<std::string>& fatal) {
  MutexLock lock(mu_);
  if (f.stream_id == 0) {
    send_window_ += f.increment;
    if (send_window_ > http2::kMaxWindow) {
      fatal = "connection error: FLOW_CONTROL_ERROR: connection window above 2^31-1";
      return;
    }
  } else {
    if (!WasOpened(f.stream_id)) {
      fatal = "connection error: PROTOCOL_ERROR: WINDOW_UPDATE on a stream the client never opened";
      return;
    }
    auto it = streams_.find(f.stream_id);
    if (it == streams_.end()) return;
    StreamState& s = *it->second;
    s.send_window += f.increment;
    if (s.send_window > http2::kMaxWindow) {
      FailStream(s, Status(Code::kInternal, "stream window above 2^31-1"),
                 ErrorCode::FLOW_CONTROL_ERROR);
      return;
    }
  }
  writer_cv_.notify_all();
}

}  // namespace reedrpc::transport
