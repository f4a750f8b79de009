#include "rpc/transport/transport.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/byte_reader.h"
#include "rpc/base/log.h"

namespace reedrpc::transport {

using http2::ErrorCode;

namespace {
constexpr size_t kWriteBatch = 256 * 1024;  // bytes gathered for one write
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

// ---- Stream -------------------------------------------------------------

Stream::~Stream() {
  if (!finished_) Finish(ErrorCode::CANCEL);
}

void Stream::SendLast(std::string bytes) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  Effects fx;
  t.conn_.SendLast(id_, std::move(bytes), fx);
  (void)t.Apply(fx);
}

WaitOutcome Stream::Next(const CallContext& ctx, StreamEvent& out) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  auto it = t.waiters_.find(id_);
  if (it == t.waiters_.end()) {
    out = StreamEvent{
        StreamEvent::Kind::kError, {}, false, {}, Status(Code::kInternal, "stream is gone")};
    return WaitOutcome::kReady;
  }
  std::shared_ptr<std::condition_variable_any> cv = it->second;
  std::optional<StreamEvent> event;
  bool gone = false;
  WaitOutcome w = WaitUnder(*cv, t.mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
    event = t.conn_.TakeEvent(id_, gone);
    return event.has_value() || gone;
  });
  if (w != WaitOutcome::kReady) return w;
  out = event ? std::move(*event)
              : StreamEvent{StreamEvent::Kind::kError,
                            {},
                            false,
                            {},
                            Status(Code::kInternal, "stream is gone")};
  return WaitOutcome::kReady;
}

void Stream::Consumed(size_t n) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  Effects fx;
  t.conn_.Consumed(id_, n, fx);
  (void)t.Apply(fx);
}

void Stream::BeforeMessage(size_t n, size_t have) {
  Transport& t = *transport_;
  MutexLock lock(t.mu_);
  Effects fx;
  t.conn_.BeforeMessage(id_, n, have, fx);
  (void)t.Apply(fx);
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
      conn_(handshake.settings),
      leftover_(std::move(handshake.leftover)) {
  SetBlocking(fd_.get(), true);
}

Transport::~Transport() { Close(); }

bool Transport::Usable() {
  MutexLock lock(mu_);
  return conn_.usable();
}

bool Transport::Closing() {
  MutexLock lock(mu_);
  return conn_.closing();
}

void Transport::SetNextStreamIdForTest(uint32_t id) {
  MutexLock lock(mu_);
  conn_.SetNextStreamIdForTest(id);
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
    Effects fx;
    conn_.BeginClose(Status(Code::kCanceled, "grpc: the client connection is closing"), true, fx);
    (void)Apply(fx);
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

void Transport::Fail(const std::string& stream_text, bool goaway) {
  bool began;
  {
    MutexLock lock(mu_);
    Effects fx;
    began = conn_.BeginClose(Status(Code::kUnavailable, stream_text), goaway, fx);
    (void)Apply(fx);
  }
  if (began) {
    log::Info("transport", "closing the connection: " + stream_text, 2);
    NotifyListener();
  }
}

bool Transport::Apply(Effects& fx) {
  for (uint32_t id : fx.woken) {
    if (auto it = waiters_.find(id); it != waiters_.end()) it->second->notify_all();
  }
  if (fx.output || conn_.closing()) writer_cv_.notify_all();
  if (fx.streams) state_cv_.notify_all();
  return fx.changed;
}

void Transport::NotifyListener() {
  if (listener_) listener_->OnTransportChanged(this);
}

// ---- Transport: streams -------------------------------------------------

Transport::Opened Transport::OpenStream(const CallContext& ctx,
                                        const std::function<Result<hpack::HeaderList>()>& build) {
  Opened opened;
  bool notify;
  {
    MutexLock lock(mu_);
    Effects fx;
    opened = OpenStreamLocked(ctx, build, fx);
    notify = Apply(fx);
  }
  if (notify) NotifyListener();
  return opened;
}

Transport::Opened Transport::OpenStreamLocked(
    const CallContext& ctx, const std::function<Result<hpack::HeaderList>()>& build, Effects& fx) {
  WaitOutcome w = WaitUnder(state_cv_, mu_, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS {
    return conn_.CanOpen() != Connection::Admission::kWait;
  });
  if (w == WaitOutcome::kDeadline)
    return {nullptr, Status(Code::kDeadlineExceeded, "context deadline exceeded")};
  if (w == WaitOutcome::kCanceled) return {nullptr, Status(Code::kCanceled, "context canceled")};
  if (conn_.CanOpen() == Connection::Admission::kRetry) return {nullptr, std::nullopt, true};
  // Stream identifiers used up, or the service closed its side while no
  // call was open (its EOF may not have been read yet): no new call starts
  // here. Drain, so that the channel moves on; this call asks again.
  if (conn_.IdsUsedUp() || (conn_.open_streams() == 0 && PeerHasShutDown(fd_.get()))) {
    conn_.Drain(fx);
    return {nullptr, std::nullopt, true};
  }
  Result<hpack::HeaderList> headers = build();
  if (!headers.ok()) return {nullptr, *headers.error().status()};
  if (auto too_large = conn_.CheckHeaderListSize(*headers)) return {nullptr, *too_large};
  uint32_t id = conn_.OpenStream(*headers, fx);
  waiters_[id] = std::make_shared<std::condition_variable_any>();
  return {std::make_unique<Stream>(shared_from_this(), id), std::nullopt};
}

void Transport::RemoveStream(uint32_t id, std::optional<ErrorCode> reset, bool even_if_ended) {
  bool notify;
  {
    MutexLock lock(mu_);
    Effects fx;
    conn_.RemoveStream(id, reset, even_if_ended, fx);
    waiters_.erase(id);
    notify = Apply(fx);
  }
  if (notify) NotifyListener();
}

// ---- Writer -------------------------------------------------------------

void Transport::WriterLoop() {
  MutexLock lock(mu_);
  for (bool done = false; !done;) {
    writer_cv_.wait(
        mu_, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return conn_.HasOutput() || conn_.closing(); });
    Connection::Batch batch;
    conn_.TakeOutput(kWriteBatch, batch);
    done = batch.last;
    if (batch.bytes.empty()) continue;
    mu_.unlock();
    size_t sent = 0;
    int err = 0;
    while (sent < batch.bytes.size()) {
      ssize_t n =
          ::send(fd_.get(), batch.bytes.data() + sent, batch.bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EPIPE;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    mu_.lock();
    Effects fx;
    conn_.Written(batch, sent, fx);
    bool began = false;
    if (err != 0) {
      std::string text = "write " + connection_text_ + ": write: " + ErrnoText(err);
      began = conn_.BeginClose(Status(Code::kUnavailable, text), false, fx);
      done = true;
    }
    (void)Apply(fx);
    if (began) {
      mu_.unlock();
      NotifyListener();
      mu_.lock();
    }
  }
  writer_done_ = true;
  state_cv_.notify_all();
  mu_.unlock();
  ::shutdown(fd_.get(), SHUT_RDWR);
  mu_.lock();
}

// ---- Reader -------------------------------------------------------------

std::optional<std::string> Transport::ReadSome(std::string& buf, bool partial) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return std::nullopt;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return partial ? "unexpected EOF" : "EOF";
    return "read " + connection_text_ + ": read: " + ErrnoText(errno);
  }
}

void Transport::ReaderLoop() {
  std::string buf = std::move(leftover_);
  std::optional<std::string> error;
  while (!error) {
    Effects fx;
    bool notify = false, partial = false, pings = false;
    {
      MutexLock lock(mu_);
      error = conn_.Receive(AsBytes(buf), fx);
      buf.clear();
      // A peer that floods faster than it reads our answers waits here
      // until they are written; then the frames already read go on.
      while (!error && conn_.ReadingPaused()) {
        notify |= Apply(fx);
        pings |= fx.too_many_pings;
        fx = Effects{};
        state_cv_.wait(mu_, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return !conn_.ReadingPaused(); });
        error = conn_.Receive({}, fx);
      }
      notify |= Apply(fx);
      pings |= fx.too_many_pings;
      partial = conn_.partial_bytes() > 0;
    }
    if (pings) {
      log::Error("transport",
                 "Client received GoAway with error code ENHANCE_YOUR_CALM and debug data equal to "
                 "ASCII \"too_many_pings\".");
    }
    if (notify) NotifyListener();
    if (!error) error = ReadSome(buf, partial);
  }
  Fail("error reading from server: " + *error, true);
}

}  // namespace reedrpc::transport
