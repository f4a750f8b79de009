// The connection's streams, its queue of frames to write, and its end. The
// handlers of inbound frames are in connection_frames.cc.
#include "rpc/transport/connection.h"

#include <algorithm>

#include "rpc/http2/frame_encoder.h"
#include "rpc/transport/stream_state.h"

namespace reedrpc::transport {

using http2::ErrorCode;

namespace {
// Opens streams, queues the frames they send, hands arriving events to their calls and brings the
// connection to an end. HEADERS, DATA and control frames share queue_ in the order they are to
// leave, while DATA held back by flow control sits in blocked_. Arriving results pass through
// Deliver into a stream's event list, which TakeEvent empties. An entry stays in streams_ until
// RemoveStream, even after it failed or ended, so its call can still read what came. The state
// moves from open to draining to closing and never back, and the removal of the last stream
// completes a drain.
constexpr uint32_t kUnlimitedStreams = 0xffffffffu;
constexpr std::string_view kShutdownDebug = "client transport shutdown";
}  // namespace

// A code outside the enum falls to the default and gives kUnknown. The deadline matters only for
// CANCEL: with it passed the call gets kDeadlineExceeded, otherwise kCanceled.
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

// The Effects here are local and dropped, so the creator is not told of the queued ACK and has to
// look for output itself.
Connection::Connection(const http2::SettingsFrame& first_settings) {
  Effects fx;
  bool has_limit = false;
  for (const auto& [id, value] : first_settings.values) {
    has_limit |= id == static_cast<uint16_t>(http2::SettingId::MAX_CONCURRENT_STREAMS);
  }
  (void)ApplySettings(first_settings, fx);  // a first SETTINGS of valid values cannot fail here
  // max_concurrent_ starts at 100, and that figure would stay in force if a first SETTINGS without
  // a limit were not taken as no limit.
  if (!has_limit) max_concurrent_ = kUnlimitedStreams;
  if (!first_settings.ack) {
    std::string ack;
    http2::AppendSettingsAck(ack);
    QueueAnswer(std::move(ack), fx);
  }
}

Connection::~Connection() = default;

// ---- Streams ------------------------------------------------------------

Connection::Admission Connection::CanOpen() const {
  if (state_ != State::kOpen) return Admission::kRetry;
  // The count includes streams that have ended but were not yet removed, so a place frees up in
  // RemoveStream, not when the peer finishes. With a limit of 100, the 100th stream opens and the
  // 101st waits.
  return streams_.size() < max_concurrent_ ? Admission::kOpen : Admission::kWait;
}

std::optional<Status> Connection::CheckHeaderListSize(const hpack::HeaderList& headers) const {
  if (!peer_max_header_list_) return std::nullopt;
  uint64_t size = 0;
  for (const auto& f : headers) size += hpack::FieldSize(f.name.size(), f.value.size());
  // A list exactly at the limit passes.
  if (size <= *peer_max_header_list_) return std::nullopt;
  return HeaderListTooLargeError(*peer_max_header_list_);
}

uint32_t Connection::OpenStream(const hpack::HeaderList& headers, Effects& /*fx*/, bool streaming) {
  // Client streams take odd identifiers in rising order: 1, 3, 5.
  uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  auto& s = streams_[id] =
      std::make_unique<StreamState>(id, peer_initial_window_, stream_recv_window_);
  s->streaming = streaming;
  // ReleaseHeaders takes this back once for the stream, whether by sending, closing or removal.
  ++requests_pending_;
  std::vector<hpack::EncodeField> fields;
  fields.reserve(headers.size());
  for (const auto& f : headers) fields.push_back({f.name, f.value, f.name != "grpc-timeout"});
  std::string block, frames;
  // HPACK blocks change the encoder's table, so they must reach the peer in the order they were
  // encoded. Encoding and queuing in the same call keeps the two orders equal.
  encoder_.Encode(fields, block);
  http2::AppendHeaders(frames, id, block, false);
  // Not marked as output: they wait in the queue for the message (or the
  // reset) that follows at once, so that the two leave in one write.
  queue_.push_back(OutItem{std::move(frames), std::nullopt, false, id});
  return id;
}

// Does nothing once draining or closing has begun. With no streams open, it goes straight on to
// closing.
void Connection::Drain(Effects& fx) {
  if (state_ != State::kOpen) return;
  state_ = State::kDraining;
  fx.stopped_taking_streams = fx.streams = true;
  EndIfDrained(fx);
}

void Connection::SendLast(uint32_t id, std::string bytes, Effects& fx) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Comes before the checks below, so that the HEADERS stop waiting even when the message itself
  // is not queued. It also sets fx.output for the item pushed here.
  ReleaseHeaders(*it->second, fx);
  if (it->second->reset || closing()) return;
  OutItem item;
  // Empty bytes are queued as well, since the item carries END_STREAM.
  item.data = OutData{id, std::move(bytes), 0, true};
  queue_.push_back(std::move(item));
  sent_since_measured_ = true;
}

bool Connection::ReleaseHeaders(uint32_t id, Effects& fx) {
  auto it = streams_.find(id);
  return it != streams_.end() && ReleaseHeaders(*it->second, fx);
}

bool Connection::ReleaseHeaders(StreamState& s, Effects& fx) {
  fx.output = true;
  // The flag lets requests_pending_ fall only once per stream, however many callers release it.
  if (!s.request_pending) return false;
  s.request_pending = false;
  --requests_pending_;
  return true;
}

void Connection::Send(uint32_t id, std::string bytes, Effects& fx) {
  if (!CanSend(id) || bytes.empty()) return;
  // CanSend has already found the stream, so the lookup cannot miss.
  ReleaseHeaders(*streams_.find(id)->second, fx);
  if (OutData* d = QueuedData(id)) {
    // One queued DATA per stream keeps its bytes in order whether they
    // wait for window or not; what has gone already is dropped first.
    d->bytes.erase(0, d->offset);
    // The offset has to go back to zero along with the erase, or unsent bytes would be skipped.
    // With 10 bytes and an offset of 4, adding 3 leaves 9 bytes, all still to go.
    d->offset = 0;
    d->bytes += bytes;
  } else {
    OutItem item;
    item.data = OutData{id, std::move(bytes), 0, false};
    queue_.push_back(std::move(item));
  }
  sent_since_measured_ = true;
  fx.output = true;
}

void Connection::CloseSend(uint32_t id, Effects& fx) {
  if (!CanSend(id)) return;
  ReleaseHeaders(*streams_[id], fx);
  // From here CanSend is false, which makes a second CloseSend do nothing and keeps Send from
  // adding bytes after END_STREAM.
  streams_[id]->send_closed = true;
  if (OutData* d = QueuedData(id)) {
    d->end_stream = true;
  } else {
    OutItem item;
    item.data = OutData{id, std::string(), 0, true};
    queue_.push_back(std::move(item));
  }
  fx.output = true;
}

bool Connection::EndedUnprocessed(uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second->unprocessed;
}

bool Connection::Alive(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || closing()) return false;
  const StreamState& s = *it->second;
  return !s.reset && !s.failed && !s.remote_ended;
}

bool Connection::CanSend(uint32_t id) const {
  if (!Alive(id)) return false;
  const StreamState& s = *streams_.find(id)->second;
  return !s.local_ended && !s.send_closed;
}

size_t Connection::Unsent(uint32_t id) const {
  if (auto it = blocked_.find(id); it != blocked_.end()) {
    // With 10 bytes queued and 4 taken, this gives 6.
    return it->second.bytes.size() - it->second.offset;
  }
  for (const OutItem& i : queue_) {
    if (i.data && i.data->stream_id == id) return i.data->bytes.size() - i.data->offset;
  }
  return 0;
}

// The pointer leads into blocked_ or queue_, so use it before anything is erased from them.
Connection::OutData* Connection::QueuedData(uint32_t id) {
  if (auto it = blocked_.find(id); it != blocked_.end()) return &it->second;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->data && it->data->stream_id == id) return &*it->data;
  }
  return nullptr;
}

void Connection::NoteSendRoom(std::optional<uint32_t> id, Effects& fx) const {
  // DATA needs room in both windows. HTTP/2 lets a stream's window go below zero when the peer
  // lowers its initial window, hence the tests for a positive value rather than for nonzero.
  if (send_window_ <= 0) return;
  for (const auto& [sid, d] : blocked_) {
    if (id && sid != *id) continue;
    auto it = streams_.find(sid);
    if (it != streams_.end() && it->second->send_window > 0) fx.send_room.push_back(sid);
  }
}

std::optional<StreamEvent> Connection::TakeEvent(uint32_t id, bool& gone) {
  auto it = streams_.find(id);
  gone = it == streams_.end();
  // An empty result with `gone` false means only that nothing has arrived yet.
  if (gone || it->second->events.empty()) return std::nullopt;
  StreamEvent e = std::move(it->second->events.front());
  it->second->events.pop_front();
  return e;
}

bool Connection::HasEvent(uint32_t id) const {
  auto it = streams_.find(id);
  // A missing stream counts as having an event, so a waiting reader goes on to TakeEvent and
  // learns that it is gone.
  return it == streams_.end() || !it->second->events.empty();
}

void Connection::Consumed(uint32_t id, size_t n, Effects& fx) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  uint32_t inc = s.inflow.OnConsumed(static_cast<uint32_t>(n));
  // The bytes are counted in any case, but a stream that will receive no more DATA gets no window
  // back.
  if (inc > 0 && !s.remote_ended && !s.reset && !closing()) QueueWindowUpdate(id, inc, fx);
}

void Connection::BeforeMessage(uint32_t id, size_t prefix_bytes, size_t n, size_t have,
                               Effects& fx) {
  if (prefix_bytes > 0) Consumed(id, prefix_bytes, fx);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (s.remote_ended || s.reset || closing()) return;
  // Sizes are capped at the largest HTTP/2 window before they are narrowed. Without the cap, a
  // 64-bit length of 0x100000001 would become 1.
  uint32_t inc = s.inflow.BeforeMessage(static_cast<uint32_t>(std::min<size_t>(n, 0x7fffffff)),
                                        static_cast<uint32_t>(std::min<size_t>(have, 0x7fffffff)));
  if (inc > 0) QueueWindowUpdate(id, inc, fx);
}

void Connection::RemoveStream(uint32_t id, std::optional<ErrorCode> reset, bool even_if_ended,
                              Effects& fx) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (reset && !s.reset && !closing() && (even_if_ended || !s.remote_ended)) {
    // Queued DATA goes first, so that none follows the RST_STREAM. The stream's HEADERS stay in
    // the queue ahead of it, as a reset must not reach the peer for a stream it has not seen
    // opened.
    DropQueuedData(id);
    std::string f;
    http2::AppendRstStream(f, id, *reset);
    QueueOwn(std::move(f), fx);
  }
  // Must come before the erase: `s` refers to the entry, and a stream erased while pending would
  // leave requests_pending_ too high.
  ReleaseHeaders(s, fx);
  streams_.erase(it);
  fx.streams = fx.output = true;  // whatever this stream queued goes out now
  EndIfDrained(fx);
}

void Connection::EndIfDrained(Effects& fx) {
  if (state_ == State::kDraining && streams_.empty()) {
    BeginClose(DrainingError(), false, fx);
  }
}

void Connection::QueueOwn(std::string frame, Effects& fx) {
  // Measured before the move below empties the string. A WINDOW_UPDATE of 13 bytes counts as 13 +
  // sizeof(OutItem) + 32. Once the sum reaches kMaxOwnBytes, ReadingPaused holds until frames are
  // written.
  own_bytes_ += OwnCost(frame);
  queue_.push_back(OutItem{std::move(frame), std::nullopt, true});
  fx.output = true;
}

void Connection::QueueAnswer(std::string frame, Effects& fx) {
  QueueOwn(std::move(frame), fx);
  // back() is the item QueueOwn has just pushed, so nothing may be queued in between.
  queue_.back().answer = true;
  ++answers_;
  fx.answered = true;
}

void Connection::QueueWindowUpdate(uint32_t stream_id, uint32_t increment, Effects& fx) {
  std::string f;
  http2::AppendWindowUpdate(f, stream_id, increment);
  QueueOwn(std::move(f), fx);
  queue_.back().credit = increment;
  queue_.back().credit_stream = stream_id;
  // Stream 0 is the connection itself. The sums record window granted in queued frames that the
  // peer does not know of yet.
  if (stream_id == 0) {
    unsent_credit_ += increment;
  } else if (auto it = streams_.find(stream_id); it != streams_.end()) {
    it->second->unsent_credit += increment;
  }
}

void Connection::Deliver(StreamState& s, StreamEvent event, Effects& fx) {
  if (event.kind == StreamEvent::Kind::kError && event.unprocessed) s.unprocessed = true;
  // Adjacent data is joined: "ab" and then "cd", if not yet read, become one event "abcd". Any
  // other event in between keeps them apart, which preserves the order of arrival.
  if (event.kind == StreamEvent::Kind::kData && !s.events.empty() &&
      s.events.back().kind == StreamEvent::Kind::kData) {
    s.events.back().data += event.data;
  } else {
    s.events.push_back(std::move(event));
  }
  // Only the last entry is compared, so streams woken in the order 1, 3, 1 leave 1 in the list
  // twice.
  if (fx.woken.empty() || fx.woken.back() != s.id) fx.woken.push_back(s.id);
}

void Connection::FailStream(StreamState& s, Status status, std::optional<ErrorCode> reset,
                            Effects& fx, bool unprocessed) {
  // The first failure stands: a later one neither adds a second error event nor sends a reset.
  if (s.failed) return;
  s.failed = true;
  if (reset && !s.reset) {
    DropQueuedData(s.id);
    std::string f;
    http2::AppendRstStream(f, s.id, *reset);
    QueueOwn(std::move(f), fx);
  }
  if (reset) s.reset = true;
  Deliver(s, StreamEvent{StreamEvent::Kind::kError, {}, false, {}, std::move(status), unprocessed},
          fx);
}

// Only items with DATA go. HEADERS must stay, because the encoder's table already counts on the
// peer decoding them.
void Connection::DropQueuedData(uint32_t stream_id) {
  blocked_.erase(stream_id);
  std::erase_if(queue_, [&](const OutItem& i) { return i.data && i.data->stream_id == stream_id; });
}

void Connection::OnRemoteEnd(StreamState& s, bool by_trailers, Effects& fx) {
  s.remote_ended = true;
  if (s.local_ended) return;
  // The peer finished before our END_STREAM went out: what we still had to
  // send is dropped. After trailers we say we are done too; a stream ended
  // by DATA fails the call without trailers, and the peer is told nothing.
  DropQueuedData(s.id);
  if (!by_trailers) return;
  std::string rst;
  http2::AppendRstStream(rst, s.id, ErrorCode::NO_ERROR);
  QueueOwn(std::move(rst), fx);
  // With `reset` set, RemoveStream and FailStream queue no second RST_STREAM, and SendLast queues
  // no more DATA.
  s.reset = s.local_ended = true;
}

// ---- The end ------------------------------------------------------------

bool Connection::BeginClose(Status stream_status, bool goaway, Effects& fx) {
  if (state_ == State::kClosing) return false;
  state_ = State::kClosing;
  for (auto& [id, s] : streams_) {
    ReleaseHeaders(*s, fx);  // they go before our GOAWAY, as they are
    // A stream whose HEADERS never reached the socket, and that the peer
    // has sent nothing on, was never seen.
    if (!s->failed) {
      bool unseen = s->headers != StreamState::Headers::kWritten && !s->peer_spoke;
      // Without a reset code nothing is sent for the stream; its call only gets the error.
      // `unseen` ends up in the answer of EndedUnprocessed.
      FailStream(*s, stream_status, std::nullopt, fx, unseen);
    }
  }
  blocked_.clear();
  // HEADERS and control frames already queued still go out, ahead of the GOAWAY pushed after them.
  std::erase_if(queue_, [](const OutItem& i) { return i.data.has_value(); });
  if (goaway) {
    std::string f;
    // With next_stream_id_ at 7 this gives 5, the last stream opened. With none opened, 1 - 2
    // wraps to 0xffffffff and the mask leaves 0x7fffffff.
    http2::AppendGoAway(f, (next_stream_id_ - 2) & 0x7fffffff, ErrorCode::NO_ERROR, kShutdownDebug);
    queue_.push_back(OutItem{std::move(f), std::nullopt});
  }
  fx.output = fx.streams = fx.stopped_taking_streams = true;
  return true;
}

}  // namespace reedrpc::transport
