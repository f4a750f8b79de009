// The transport's I/O: writing without waiting from whichever thread has
// frames to write, and the serving thread's reads and poll loop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/byte_reader.h"
#include "rpc/base/log.h"
#include "rpc/transport/transport.h"
#include "rpc/transport/wake_after_unlock.h"

namespace reedrpc::transport {

namespace {

constexpr size_t kWriteBatch = 256 * 1024;  // bytes gathered for one write
constexpr size_t kReadChunk = 64 * 1024;

int PollTimeout(std::optional<SteadyTime> until) {
  if (!until) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

// ---- Writing ------------------------------------------------------------

bool Transport::Flush() {
  if (writing_ || write_failed_ || io_ended_) return false;
  writing_ = true;
  bool notify = false, blocked = false;
  for (int empty = 0; empty < 2;) {
    if (batch_sent_ == batch_.bytes.size()) {
      if (!batch_.bytes.empty()) {
        Effects fx;
        conn_.Written(batch_, batch_sent_, fx);
        notify |= Apply(fx);
      }
      batch_ = Connection::Batch{};
      batch_sent_ = 0;
      if (!conn_.HasOutput()) break;
      conn_.TakeOutput(kWriteBatch, batch_);
      empty = batch_.bytes.empty() ? empty + 1 : 0;  // what it held was dropped
      continue;
    }
    // The batch stays as it is while writing_ is set: no other thread
    // touches it, so it is written unlocked.
    const char* data = batch_.bytes.data() + batch_sent_;
    size_t len = batch_.bytes.size() - batch_sent_;
    mu_.unlock();
    ssize_t n = ::send(fd_.get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    int err = errno;
    mu_.lock();
    if (n > 0) {
      batch_sent_ += static_cast<size_t>(n);
      conn_.Sent(batch_, batch_sent_);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      blocked = true;  // the serving thread goes on when the socket can take more
      break;
    }
    Effects fx;
    conn_.Written(batch_, batch_sent_, fx);
    batch_ = Connection::Batch{};
    batch_sent_ = 0;
    write_failed_ = true;
    std::string text = "write " + connection_text_ + ": write: " + ErrnoText(n < 0 ? err : EPIPE);
    conn_.BeginClose(Status(Code::kUnavailable, text), false, fx);
    notify |= Apply(fx);
    break;
  }
  writing_ = false;
  if ((blocked || read_paused_ || conn_.closing() || write_failed_) && !OnServingThread()) Wake();
  return notify;
}

// ---- Reading and serving ------------------------------------------------

void Transport::Feed(std::span<const uint8_t> bytes) {
  WakeAfterUnlock wake;
  std::optional<std::string> error;
  bool notify, pings;
  {
    MutexLock lock(mu_);
    Effects fx;
    error = conn_.Receive(bytes, fx);
    notify = Settle(fx);
    pings = fx.too_many_pings;
    // A peer that floods faster than it reads our answers is not read
    // until they are written; what was read already waits in the core.
    read_paused_ = conn_.ReadingPaused();
  }
  if (pings) {
    log::Error("transport",
               "Client received GoAway with error code ENHANCE_YOUR_CALM and debug data equal to "
               "ASCII \"too_many_pings\".");
  }
  if (notify) NotifyListener();
  if (error) Fail("error reading from server: " + *error);
}

void Transport::ReadAvailable() {
  char chunk[kReadChunk];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk), n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 0) {
    bool partial;
    {
      MutexLock lock(mu_);
      partial = conn_.partial_bytes() > 0;
    }
    Fail(std::string("error reading from server: ") + (partial ? "unexpected EOF" : "EOF"));
    return;
  }
  Fail("error reading from server: read " + connection_text_ + ": read: " + ErrnoText(errno));
}

std::optional<short> Transport::NextEvents(bool& resume) {
  MutexLock lock(mu_);
  resume = read_paused_ && !conn_.ReadingPaused();
  bool output =
      !writing_ && !write_failed_ && (batch_sent_ < batch_.bytes.size() || conn_.HasOutput());
  // Closing ends the I/O once everything queued is out (or cannot go).
  if (!io_ended_ && (give_up_ || (conn_.closing() && !writing_ && !output))) {
    io_ended_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    state_cv_.notify_all();
  }
  if (io_ended_) return std::nullopt;
  short events = 0;
  if (!conn_.closing() && !conn_.ReadingPaused()) events |= POLLIN;
  if (output) events |= POLLOUT;
  return events;
}

void Transport::WriteReady() {
  WakeAfterUnlock wake;
  bool notify;
  {
    MutexLock lock(mu_);
    notify = Flush();
  }
  if (notify) NotifyListener();
}

Transport::Served Transport::Serve(int wake_fd, std::optional<SteadyTime> until) {
  {
    MutexLock lock(mu_);
    serving_ = std::this_thread::get_id();
  }
  struct Unserve {
    Transport& t;
    ~Unserve() {
      MutexLock lock(t.mu_);
      t.serving_ = std::thread::id();
    }
  } unserve{*this};
  if (!leftover_.empty()) {
    std::string first = std::move(leftover_);
    leftover_.clear();
    Feed(AsBytes(first));
  }
  for (;;) {
    bool resume = false;
    std::optional<short> events = NextEvents(resume);
    if (!events) return Served::kEnded;
    if (resume) {
      Feed({});  // the answers are out: the frames already read go on
      continue;
    }
    pollfd p[3] = {
        {*events ? fd_.get() : -1, *events, 0}, {wake_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without its eventfd (none could be made) the thread looks again
    // every 50 ms instead of being woken.
    int timeout = PollTimeout(until);
    if (!wake_.valid() && (timeout < 0 || timeout > 50)) timeout = 50;
    int r = ::poll(p, wake_fd >= 0 ? 3 : 2, timeout);
    if (r < 0 && errno != EINTR) return Served::kEnded;
    if (r == 0 && until && std::chrono::steady_clock::now() >= *until) return Served::kTimeout;
    if (r <= 0) continue;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      ssize_t n = ::read(wake_.get(), &count, sizeof count);
      (void)n;
    }
    if (p[0].revents & POLLOUT) WriteReady();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && (*events & POLLIN)) ReadAvailable();
    if (wake_fd >= 0 && (p[2].revents & POLLIN)) return Served::kWoken;
  }
}

}  // namespace reedrpc::transport
