/*
 * Plays the server side of HTTP/2 on a loopback socket so that tests can drive a client against
 * it. The constructor binds the listener and starts AcceptLoop, which gives every accepted socket
 * its own thread in Serve. Serve reads frames, appends each to the shared log under the peer's
 * mutex and wakes waiters, then runs the handler on the same thread, so a handler that blocks also
 * stops reading on that connection. PeerConnection has a mutex of its own, which guards writes and
 * the header encoder. The destructor first wakes the threads by shutting sockets down, then joins
 * them, and closes descriptors last.
 */
#include "testing/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "rpc/base/byte_reader.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"

namespace reedrpc::testing {

// The lock is held across the whole loop, so buffers sent from two threads cannot interleave when
// the kernel takes only part of one. A failed send drops the rest silently. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of a SIGPIPE that would end the test process.
void PeerConnection::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PeerConnection::SendHeaders(uint32_t stream, const hpack::HeaderList& headers,
                                 bool end_stream) {
  std::string block, frames;
  {
    // The scope must end before Send, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mu_);
    encoder_.Encode(headers, block);
  }
  http2::AppendHeaders(frames, stream, block, end_stream);
  Send(frames);
}

void PeerConnection::SendData(uint32_t stream, std::string_view data, bool end_stream) {
  std::string frames;
  http2::AppendData(frames, stream, data, end_stream);
  Send(frames);
}

// Adds the gRPC message prefix: one flag byte, then the length as four big-endian bytes. A
// 300-byte message with flag 0 starts with 00 00 00 01 2c.
std::string PeerConnection::Framed(std::string_view message, uint8_t flag) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  uint32_t n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + std::string(message);
}

void PeerConnection::SendResponse(uint32_t stream, std::string_view message,
                                  const std::string& status, const std::string& grpc_message) {
  SendHeaders(stream, OkHeaders(), false);
  SendData(stream, Framed(message), false);
  hpack::HeaderList trailers = {{"grpc-status", status}};
  if (!grpc_message.empty()) trailers.push_back({"grpc-message", grpc_message});
  SendTrailers(stream, trailers);
}

// Only shuts the socket down, which also ends a blocked recv in Serve. The descriptor stays open
// until ScriptedPeer's destructor closes it.
void PeerConnection::Close() { ::shutdown(fd_, SHUT_RDWR); }

ScriptedPeer::ScriptedPeer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, and getsockname below reads it
  // back.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // AcceptLoop appends to servers_, so it must have ended before that vector is walked.
  acceptor_.join();
  for (auto& t : servers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void ScriptedPeer::AcceptLoop() {
  for (;;) {
    // The 100 ms limit makes the loop look at stopping_ regularly even when nobody connects.
    pollfd p{listen_fd_, POLLIN, 0};
    int r = poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    ++open_;
    int index = accepted_++;
    servers_.emplace_back([this, index, fd] { Serve(index, fd); });
  }
}

void ScriptedPeer::Serve(int index, int fd) {
  PeerConnection conn(fd);
  std::string in;
  auto fill = [&](size_t n) {
    while (in.size() < n) {
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
    }
    return true;
  };
  if (options_.mute) {
    // nothing
  } else if (options_.first_frame) {
    conn.Send(*options_.first_frame);
  } else {
    std::string s;
    http2::AppendSettings(s, options_.settings);
    conn.Send(s);
  }
  hpack::HpackDecoder decoder;
  std::map<uint32_t, PeerRequest> requests;
  bool ok = fill(http2::kClientPreface.size()) && in.substr(0, 24) == http2::kClientPreface;
  // One recv may bring frames along with the 24 preface bytes; what remains goes to the reader.
  if (ok) in.erase(0, 24);
  std::string block;
  http2::FrameReader reader;
  reader.Append(AsBytes(in));
  auto next_frame = [&]() -> std::optional<http2::FrameReader::Next> {
    for (;;) {
      std::optional<http2::Http2Error> error;
      // No frame and no error means that the reader needs more bytes.
      if (auto f = reader.Take(error)) return f;
      if (error) return std::nullopt;
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return std::nullopt;
      reader.Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), got));
    }
  };
  while (ok) {
    auto next = next_frame();
    if (!next) break;
    const http2::FrameHeader& h = next->header;
    RecordedFrame f{index, h.type, h.flags, h.stream_id, std::string(AsText(next->payload)), {}};
    auto type = static_cast<http2::FrameType>(f.type);
    bool request_done = false;
    if (type == http2::FrameType::HEADERS || type == http2::FrameType::CONTINUATION) {
      // A header block may be split over CONTINUATION frames and can be decoded only when whole,
      // so the decoded list lands on the frame that carries END_HEADERS.
      block += f.payload;
      if (f.flags & http2::flags::END_HEADERS) {
        decoder.Decode(AsBytes(block), 1 << 30, f.headers);
        block.clear();
        auto& r = requests[f.stream_id];
        r.connection = index;
        r.stream_id = f.stream_id;
        r.headers = f.headers;
      }
      request_done = (f.flags & http2::flags::END_STREAM) ||
                     (options_.respond_on_headers && (f.flags & http2::flags::END_HEADERS));
    } else if (type == http2::FrameType::DATA) {
      requests[f.stream_id].data += f.payload;
      // With respond_on_headers the handler already ran for the header list, so the end of the
      // data must not run it again.
      request_done = (f.flags & http2::flags::END_STREAM) && !options_.respond_on_headers;
    } else if (type == http2::FrameType::SETTINGS && !(f.flags & http2::flags::ACK) &&
               !options_.mute) {
      std::string ack;
      http2::AppendSettingsAck(ack);
      conn.Send(ack);
    } else if (type == http2::FrameType::PING && !(f.flags & http2::flags::ACK) &&
               options_.ack_pings) {
      std::array<uint8_t, 8> data{};
      std::copy(f.payload.begin(), f.payload.begin() + 8, data.begin());
      std::string ack;
      http2::AppendPing(ack, true, data);
      conn.Send(ack);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(f);
      cv_.notify_all();
    }
    if (request_done) {
      PeerRequest r = requests[f.stream_id];
      handler_(conn, r);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
  cv_.notify_all();
}

std::vector<RecordedFrame> ScriptedPeer::frames() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// Frames recorded before the call count too. The predicate runs with mu_ held, so it must not call
// frames() or connections().
bool ScriptedPeer::WaitFor(const std::function<bool(const RecordedFrame&)>& pred,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& f : frames_) {
      if (pred(f)) return true;
    }
    return false;
  });
}

// Also true at once when no connection has been accepted yet, as open_ starts at zero.
bool ScriptedPeer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

int ScriptedPeer::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

}  // namespace reedrpc::testing
