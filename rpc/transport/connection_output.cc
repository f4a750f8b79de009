// The connection's frames to write: what may go now, what should go now
// rather than with the next write, and taking them into a batch.
//
// The socket keeps Nagle's algorithm: a small write waits while an earlier
// small one is unacknowledged, and the peer delays its acknowledgement (some
// 40 ms) of what it neither answers nor needs in order to go on. So what the
// peer can do without travels with the next frames that must go: a stream's
// HEADERS wait for its request, and a WINDOW_UPDATE waits unless the peer may
// need its window for what is still to come.
#include <algorithm>

#include "rpc/http2/frame_encoder.h"
#include "rpc/transport/connection.h"
#include "rpc/transport/stream_state.h"

namespace reedrpc::transport {

namespace {
// A window smaller than one full frame is topped up whatever is expected: a
// peer may wait for room for a whole frame.
constexpr int64_t kRunway = http2::kMaxFramePayload;
}  // namespace

// ---- Frames to write ----------------------------------------------------

bool Connection::HasOutput() const { return Takeable() > 0 || BlockedDataMayGo(); }

bool Connection::HasDueOutput(bool answers_due) const {
  if (closing() || ReadingPaused()) return HasOutput();
  std::optional<bool> connection_needed;
  for (size_t i = 0, n = Takeable(); i < n; ++i) {
    if (Due(queue_[i], answers_due, connection_needed)) return true;
  }
  return BlockedDataMayGo();
}

bool Connection::Due(const OutItem& item, bool answers_due,
                     std::optional<bool>& connection_needed) const {
  if (item.answer) return answers_due;
  if (item.credit == 0) return !AwaitsRequest(item);
  if (item.credit_stream != 0) return CreditNeeded(item.credit_stream);
  if (!connection_needed) connection_needed = ConnectionCreditNeeded();
  return *connection_needed;
}

bool Connection::BlockedDataMayGo() const {
  if (send_window_ <= 0) return false;
  for (const auto& [id, d] : blocked_) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second->send_window > 0) return true;
  }
  return false;
}

bool Connection::AwaitsRequest(const OutItem& item) const {
  if (item.headers_of == 0) return false;
  auto it = streams_.find(item.headers_of);
  return it != streams_.end() && it->second->request_pending;
}

size_t Connection::Takeable() const {
  if (requests_pending_ == 0) return queue_.size();
  size_t first = 0;
  while (first < queue_.size() && !AwaitsRequest(queue_[first])) ++first;
  // What is queued behind HEADERS that wait waits with them, answers too:
  // the request follows at once. Anything else due behind them takes them
  // along.
  std::optional<bool> connection_needed;
  for (size_t i = first + 1; i < queue_.size(); ++i) {
    if (Due(queue_[i], false, connection_needed)) return queue_.size();
  }
  return first;
}

bool Connection::CreditNeeded(uint32_t stream_id) const {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return false;  // nothing more comes on a closed stream
  const StreamState& s = *it->second;
  if (s.remote_ended || s.reset) return false;
  // Until a message's prefix has been read, its size is unknown, and the
  // window goes back at once.
  if (!s.inflow.to_come()) return true;
  int64_t need = *s.inflow.to_come();
  return s.inflow.PeerMaySend(s.unsent_credit) < std::max(need, kRunway);
}

bool Connection::ConnectionCreditNeeded() const {
  int64_t need = 0;
  for (const auto& [id, s] : streams_) {
    // Nothing comes on a stream that has ended, or that the peer has not
    // seen yet.
    if (s->remote_ended || s->reset ||
        (s->headers != StreamState::Headers::kWritten && !s->peer_spoke)) {
      continue;
    }
    // Of a message of unknown size, anything may come.
    std::optional<uint32_t> rest = s->inflow.to_come();
    if (!rest) return true;
    need += *rest;
  }
  int64_t peer_may_send =
      int64_t{recv_window_} - recv_unacked_ - static_cast<int64_t>(unsent_credit_);
  return peer_may_send < std::max(need, kRunway);
}

void Connection::CreditTaken(const OutItem& item) {
  if (item.credit_stream == 0) {
    unsent_credit_ -= std::min<uint64_t>(unsent_credit_, item.credit);
  } else if (auto it = streams_.find(item.credit_stream); it != streams_.end()) {
    it->second->unsent_credit -= std::min<uint64_t>(it->second->unsent_credit, item.credit);
  }
}

// Appends what flow control lets out of `d`; true when it is all out (or
// its stream is gone).
bool Connection::TakeData(OutData& d, std::string& out) {
  auto it = streams_.find(d.stream_id);
  if (it == streams_.end() || it->second->reset) return true;  // stream gone: drop
  StreamState& s = *it->second;
  while (d.offset < d.bytes.size()) {
    int64_t allowed = std::min<int64_t>({send_window_, s.send_window,
                                         static_cast<int64_t>(http2::kMaxFramePayload),
                                         static_cast<int64_t>(d.bytes.size() - d.offset)});
    if (allowed <= 0) return false;
    bool last = d.offset + allowed == d.bytes.size();
    http2::AppendData(out, d.stream_id, std::string_view(d.bytes).substr(d.offset, allowed),
                      last && d.end_stream);
    if (last && d.end_stream) s.local_ended = true;  // half-closed once this goes out
    d.offset += allowed;
    send_window_ -= allowed;
    s.send_window -= allowed;
  }
  if (d.bytes.empty() && d.end_stream && !s.local_ended) {
    // A half-close with nothing before it: an empty frame needs no window.
    http2::AppendData(out, d.stream_id, {}, true);
    s.local_ended = true;
  }
  return true;
}

void Connection::TakeOutput(size_t max, Batch& batch) {
  for (auto it = blocked_.begin(); it != blocked_.end() && batch.bytes.size() < max;) {
    it = TakeData(it->second, batch.bytes) ? blocked_.erase(it) : std::next(it);
  }
  for (size_t n = Takeable(); n > 0 && !queue_.empty() && batch.bytes.size() < max; --n) {
    OutItem item = std::move(queue_.front());
    queue_.pop_front();
    if (item.credit > 0) CreditTaken(item);
    if (item.answer) --answers_;
    if (item.data) {
      if (!TakeData(*item.data, batch.bytes)) {
        blocked_[item.data->stream_id] = std::move(*item.data);
      }
      continue;
    }
    batch.bytes += item.frame;
    if (item.own) batch.own += OwnCost(item.frame);
    if (item.headers_of != 0) {
      if (auto it = streams_.find(item.headers_of); it != streams_.end()) {
        it->second->headers = StreamState::Headers::kWriting;
        batch.headers.emplace_back(item.headers_of, batch.bytes.size());
      }
    }
  }
  batch.last = closing() && queue_.empty();
}

void Connection::Sent(const Batch& batch, size_t done) {
  for (auto [id, end] : batch.headers) {
    if (end > done) break;
    if (auto it = streams_.find(id); it != streams_.end()) {
      it->second->headers = StreamState::Headers::kWritten;
    }
  }
}

void Connection::Written(const Batch& batch, size_t done, Effects& fx) {
  own_bytes_ -= std::min(own_bytes_, batch.own);
  for (auto [id, end] : batch.headers) {
    if (auto it = streams_.find(id); it != streams_.end()) {
      it->second->headers =
          end <= done ? StreamState::Headers::kWritten : StreamState::Headers::kQueued;
    }
  }
  fx.streams = true;  // a reader paused on own frames may go on
}

}  // namespace reedrpc::transport
