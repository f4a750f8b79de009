// Who reads a connection: calls that wait read for themselves and for each
// other, with or without the serving thread, and the frames a call's read
// leaves behind reach the peer without another call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rpc/base/byte_reader.h"
#include "rpc/base/wait.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "rpc/transport/transport.h"

namespace reedrpc::transport {
namespace {

using namespace std::chrono_literals;
using http2::FrameType;

// The service's end of a socket pair: reads the client's frames, answers
// streams with a trailers-only response that names the stream.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    timeval tv{10, 0};  // a broken test fails instead of hanging
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // The next frame from the client, nullopt at the end or after 10 s.
  std::optional<http2::FrameHeader> Next() {
    for (;;) {
      std::optional<http2::Http2Error> error;
      if (auto f = reader_.Take(error)) return f->header;
      if (error) return std::nullopt;  // not a frame stream
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      reader_.Append(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    }
  }
  // Skips frames until one of `type` arrives; its stream.
  std::optional<uint32_t> Expect(FrameType type) {
    for (int i = 0; i < 10000; ++i) {
      auto h = Next();
      if (!h) return std::nullopt;
      if (h->type == static_cast<uint8_t>(type)) return h->stream_id;
    }
    return std::nullopt;
  }

  void Answer(uint32_t stream) {
    std::string block, frames;
    encoder_.Encode(hpack::HeaderList{{":status", "200"},
                                      {"content-type", "application/grpc"},
                                      {"grpc-status", "0"},
                                      {"x-stream", std::to_string(stream)}},
                    block);
    http2::AppendHeaders(frames, stream, block, true);
    Send(frames);
  }
  // Skips frames until one of `type` with all of `flags` arrives.
  std::optional<http2::FrameHeader> ExpectFlags(FrameType type, uint8_t flags) {
    for (int i = 0; i < 10000; ++i) {
      auto h = Next();
      if (!h) return std::nullopt;
      if (h->type == static_cast<uint8_t>(type) && (h->flags & flags) == flags) return h;
    }
    return std::nullopt;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
  http2::FrameReader reader_;
  hpack::HpackEncoder encoder_;
};

class ReadingTest : public ::testing::Test {
 protected:
  // A transport that nobody serves (`serve` false) or one with its own thread.
  void Connect(bool serve) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_fd_ = sv[1];
    peer_ = std::make_unique<Peer>(peer_fd_);
    client_fd_ = sv[0];
    Handshake h{Fd(sv[0]), http2::SettingsFrame{false, {}}, "", "unix pair"};
    transport_ =
        serve ? *Transport::Start(std::move(h), nullptr) : *Transport::Adopt(std::move(h), nullptr);
  }
  void TearDown() override {
    if (transport_) transport_->Close();
    if (peer_fd_ >= 0) close(peer_fd_);
  }

  std::unique_ptr<Stream> Open() {
    auto opened = transport_->OpenStream(CallContext(), [](std::optional<uint32_t>) {
      return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}, {":path", "/x"}});
    });
    EXPECT_TRUE(opened.stream != nullptr);
    return std::move(opened.stream);
  }

  // Stream 1's request sent, its call waits in Next on another thread for
  // `wait`, and then the peer sends the response's HEADERS (the stream
  // stays open) with `behind` after them in the same write. The call's
  // outcome, once it has returned.
  WaitOutcome HeadersWhileTheCallWaits(Stream& stream, std::chrono::milliseconds wait,
                                       const std::string& behind, StreamEvent& e) {
    stream.SendLast(std::string(5, '\0'));
    EXPECT_EQ(peer_->Expect(FrameType::DATA), 1u);
    WaitOutcome outcome = WaitOutcome::kCanceled;
    std::thread call([&] { outcome = stream.Next(CallContext(), e); });
    std::this_thread::sleep_for(wait);
    hpack::HpackEncoder encoder;
    std::string block, frames;
    encoder.Encode(hpack::HeaderList{{":status", "200"}, {"content-type", "application/grpc"}},
                   block);
    http2::AppendHeaders(frames, 1, block, false);
    peer_->Send(frames + behind);
    call.join();
    return outcome;
  }

  // The stream named in a trailers-only response, or "" for anything else.
  static std::string AnsweredStream(const StreamEvent& e) {
    if (e.kind != StreamEvent::Kind::kHeaders || !e.end_stream) return "";
    for (const auto& f : e.headers)
      if (f.name == "x-stream") return f.value;
    return "";
  }

  int peer_fd_ = -1;
  int client_fd_ = -1;  // the transport's descriptor
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<Transport> transport_;
};

// Eight calls wait at once; the peer answers them last first, so whichever
// call reads gets the others' responses before its own, and reading passes
// from call to call as each leaves. With no serving thread every call is
// answered only if the calls read for each other.
TEST_F(ReadingTest, WaitingCallsReadForEachOtherAndEachGetsItsOwnResponse) {
  for (bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "served" : "not served");
    Connect(serve);
    constexpr int kCalls = 8;
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kCalls; ++i) streams.push_back(Open());
    std::vector<std::string> got(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        StreamEvent e;
        if (streams[i]->Next(CallContext::WithDeadline(std::chrono::steady_clock::now() + 20s),
                             e) == WaitOutcome::kReady)
          got[i] = AnsweredStream(e);
      });
    }
    std::vector<uint32_t> opened;
    for (int i = 0; i < kCalls; ++i) {
      auto id = peer_->Expect(FrameType::HEADERS);
      ASSERT_TRUE(id.has_value());
      opened.push_back(*id);
    }
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      peer_->Answer(*it);
      std::this_thread::sleep_for(2ms);
    }
    for (auto& t : calls) t.join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], std::to_string(streams[i]->id()));
    streams.clear();
    TearDown();
    transport_.reset();
    peer_fd_ = -1;
  }
}

// A call reading for itself and one waiting behind it: cancelling the first
// wakes it at once, out of its wait on the socket, and the second then
// reads and gets its response.
TEST_F(ReadingTest, ACancelledReaderLeavesAtOnceAndTheNextCallReads) {
  Connect(false);
  auto first = Open();
  auto second = Open();
  CallContext ctx;
  std::atomic<bool> first_done{false};
  WaitOutcome first_outcome = WaitOutcome::kReady;
  std::thread reader([&] {
    StreamEvent e;
    first_outcome = first->Next(ctx, e);
    first_done = true;
  });
  std::this_thread::sleep_for(50ms);  // the first call is reading by now
  std::string got;
  std::thread waiter([&] {
    StreamEvent e;
    if (second->Next(CallContext::WithDeadline(std::chrono::steady_clock::now() + 20s), e) ==
        WaitOutcome::kReady)
      got = AnsweredStream(e);
  });
  std::this_thread::sleep_for(50ms);
  auto cancelled_at = std::chrono::steady_clock::now();
  ctx.Cancel();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(first_outcome, WaitOutcome::kCanceled);
  ASSERT_TRUE(peer_->Expect(FrameType::HEADERS).has_value());
  peer_->Answer(second->id());
  waiter.join();
  EXPECT_EQ(got, std::to_string(second->id()));
}

// A call reading with no deadline when the owner closes the transport ends
// with the closing error.
TEST_F(ReadingTest, ClosingEndsTheReadingCall) {
  Connect(false);
  auto stream = Open();
  StreamEvent e;
  std::thread reader([&] { (void)stream->Next(CallContext(), e); });
  std::this_thread::sleep_for(50ms);
  transport_->Close();
  reader.join();
  ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_EQ(e.status.code(), 1u);
  EXPECT_EQ(e.status.description(), "grpc: the client connection is closing");
}

// A response with data makes the reading call owe a WINDOW_UPDATE and a
// measuring PING. They go out with the next call's request, in that order,
// or, when no call follows, from the serving thread on its own.
TEST_F(ReadingTest, FramesAReadLeavesGoOutWithTheNextRequestOrOnTheirOwn) {
  for (bool next_call : {true, false}) {
    SCOPED_TRACE(next_call ? "a call follows" : "no call follows");
    Connect(true);
    auto stream = Open();
    stream->SendLast(std::string(5, '\0'));  // an empty message
    ASSERT_TRUE(peer_->Expect(FrameType::DATA).has_value());
    hpack::HpackEncoder encoder;
    std::string block, trailers, frames;
    encoder.Encode(hpack::HeaderList{{":status", "200"}, {"content-type", "application/grpc"}},
                   block);
    encoder.Encode(hpack::HeaderList{{"grpc-status", "0"}}, trailers);
    http2::AppendHeaders(frames, 1, block, false);
    http2::AppendData(frames, 1, std::string(20, 'x'), false);
    http2::AppendHeaders(frames, 1, trailers, true);
    peer_->Send(frames);
    StreamEvent e;
    do {
      ASSERT_EQ(stream->Next(CallContext(), e), WaitOutcome::kReady);
    } while (!(e.kind == StreamEvent::Kind::kHeaders && e.end_stream));
    stream->Finish(std::nullopt);
    std::unique_ptr<Stream> later;
    if (next_call) {
      later = Open();
      later->SendLast(std::string(5, '\0'));
    }
    auto wu = peer_->Next();
    ASSERT_TRUE(wu.has_value());
    EXPECT_EQ(wu->type, static_cast<uint8_t>(FrameType::WINDOW_UPDATE));
    EXPECT_EQ(wu->stream_id, 0u);
    auto ping = peer_->Next();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->type, static_cast<uint8_t>(FrameType::PING));
    if (next_call) {
      auto headers = peer_->Next();
      ASSERT_TRUE(headers.has_value());
      EXPECT_EQ(headers->type, static_cast<uint8_t>(FrameType::HEADERS));
      EXPECT_EQ(headers->stream_id, 3u);
    }
    later.reset();
    stream.reset();
    TearDown();
    transport_.reset();
    peer_fd_ = -1;
  }
}

// The last call on a drained connection ends: the serving thread, asleep
// waiting for input, ends the connection at once (no GOAWAY of ours).
TEST_F(ReadingTest, ADrainedConnectionEndsWhenItsLastCallDoes) {
  Connect(true);
  transport_->SetNextStreamIdForTest(0x7fffffff);
  auto last = Open();  // the last id there is
  last->SendLast(std::string(5, '\0'));
  ASSERT_TRUE(peer_->Expect(FrameType::DATA).has_value());
  std::this_thread::sleep_for(20ms);  // the serving thread waits for input again
  auto next = transport_->OpenStream(CallContext(), [](std::optional<uint32_t>) {
    return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}});
  });
  EXPECT_TRUE(next.retry);  // drained
  auto finished_at = std::chrono::steady_clock::now();
  last->Finish(std::nullopt);
  std::optional<http2::FrameHeader> h;
  while ((h = peer_->Next())) EXPECT_NE(h->type, static_cast<uint8_t>(FrameType::GOAWAY));
  // The end, not the peer's 10 s read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - finished_at, 5s);
}

// Close shuts the socket down at once, but its descriptor stays the
// transport's while anything holds the transport (a call on its way out, a
// writer about to send), so that its number cannot be reused under them.
TEST_F(ReadingTest, TheDescriptorOutlivesCloseUntilTheLastOwnerLetsGo) {
  Connect(true);
  auto stream = Open();
  auto closed_at = std::chrono::steady_clock::now();
  transport_->Close();
  // The peer is told at once: GOAWAY, then the end of the stream of bytes.
  EXPECT_TRUE(peer_->Expect(FrameType::GOAWAY).has_value());
  EXPECT_FALSE(peer_->Next().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s);  // the end, not the read limit
  EXPECT_NE(fcntl(client_fd_, F_GETFD), -1);                    // still ours
  transport_.reset();
  EXPECT_NE(fcntl(client_fd_, F_GETFD), -1);  // the stream holds it
  stream.reset();
  EXPECT_EQ(fcntl(client_fd_, F_GETFD), -1);  // closed with the last owner
}

// A reading call whose wait fails ends the connection at once, with the
// reason, instead of waiting again until its deadline.
TEST_F(ReadingTest, APollErrorFailsTheConnectionOnce) {
  Connect(false);
  auto stream = Open();
  transport_->BreakCallWaitForTest();
  StreamEvent e;
  auto started = std::chrono::steady_clock::now();
  WaitOutcome outcome =
      stream->Next(CallContext::WithDeadline(std::chrono::steady_clock::now() + 3s), e);
  ASSERT_EQ(outcome, WaitOutcome::kReady);
  ASSERT_EQ(e.kind, StreamEvent::Kind::kError);
  EXPECT_EQ(e.status.code(), 14u);
  EXPECT_EQ(e.status.description(), "error reading from server: poll: invalid argument");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(transport_->Usable());
}

// What the service sends after a call's last read and before the next call
// asks for a stream applies first: a GOAWAY, a frame that ends the
// connection, its EOF. Nobody serves the transport, so nothing but the new
// call can have read it; a socket pair holds the bytes before Send returns.
TEST_F(ReadingTest, WhatArrivedBeforeACallAsksAppliesBeforeItsStreamOpens) {
  std::string too_large;
  http2::AppendFrameHeader(too_large, 16385, FrameType::DATA, 0, 1);
  too_large += std::string(16385, 'x');
  std::string goaway;
  http2::AppendGoAway(goaway, 1, http2::ErrorCode::NO_ERROR, "");
  const struct {
    const char* what;
    std::string bytes;  // empty: the peer shuts its side
  } kCases[] = {{"GOAWAY", goaway}, {"a frame too large", too_large}, {"EOF", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Connect(false);
    auto first = Open();
    first->SendLast(std::string(5, '\0'));
    ASSERT_EQ(peer_->Expect(FrameType::DATA), 1u);
    peer_->Answer(1);
    StreamEvent e;
    ASSERT_EQ(first->Next(CallContext(), e), WaitOutcome::kReady);
    EXPECT_EQ(AnsweredStream(e), "1");
    first->Finish(std::nullopt);
    if (c.bytes.empty()) {
      ASSERT_EQ(shutdown(peer_fd_, SHUT_WR), 0);
    } else {
      peer_->Send(c.bytes);
    }
    auto next = transport_->OpenStream(CallContext(), [](std::optional<uint32_t>) {
      return Result<hpack::HeaderList>(hpack::HeaderList{{":method", "POST"}});
    });
    EXPECT_TRUE(next.retry);  // the call asks the channel for another connection
    EXPECT_EQ(next.stream, nullptr);
    EXPECT_FALSE(transport_->Usable());
    transport_->Close();
    std::optional<http2::FrameHeader> h;
    while ((h = peer_->Next())) {
      EXPECT_FALSE(h->type == static_cast<uint8_t>(FrameType::HEADERS) && h->stream_id == 3);
    }
    first.reset();
    TearDown();
    transport_.reset();
    peer_fd_ = -1;
  }
}

// The service's PING is answered at once between calls, whether the last
// reading call read it with its response or it came after: neither waits
// for the time the frames a call leaves behind may wait (made a minute
// here, beyond the peer's 10 s read limit).
TEST_F(ReadingTest, ThePeerIsAnsweredAtOnceBetweenCalls) {
  std::string ping;
  http2::AppendPing(ping, false, {1, 2, 3, 4, 5, 6, 7, 8});
  for (bool with_response : {true, false}) {
    SCOPED_TRACE(with_response ? "read with the response" : "after the call");
    Connect(true);
    transport_->SetDeferralForTest(std::chrono::minutes(1));
    auto stream = Open();
    stream->SendLast(std::string(5, '\0'));
    ASSERT_EQ(peer_->Expect(FrameType::DATA), 1u);
    hpack::HpackEncoder encoder;
    std::string block, frames;
    encoder.Encode(
        hpack::HeaderList{
            {":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}},
        block);
    http2::AppendHeaders(frames, 1, block, true);
    if (with_response) frames += ping;
    peer_->Send(frames);
    StreamEvent e;
    ASSERT_EQ(stream->Next(CallContext(), e), WaitOutcome::kReady);
    stream->Finish(std::nullopt);
    if (!with_response) {
      std::this_thread::sleep_for(20ms);  // the call has stopped reading
      peer_->Send(ping);
    }
    auto sent_at = std::chrono::steady_clock::now();
    auto ack = peer_->ExpectFlags(FrameType::PING, 1);
    ASSERT_TRUE(ack.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 5s);
    stream.reset();
    TearDown();
    transport_.reset();
    peer_fd_ = -1;
  }
}

// A call that waits is told of what arrives before the serving thread is,
// and stops reading once its stream has an event: what its last read left
// in the socket (here a PING behind a read's worth of bytes) is told to
// nobody again, and is read all the same, without the next call.
TEST_F(ReadingTest, WhatAReadingCallLeavesInTheSocketIsReadWithoutAnotherCall) {
  Connect(true);
  transport_->SetDeferralForTest(std::chrono::minutes(1));
  auto stream = Open();
  std::string behind;
  http2::AppendData(behind, 1, std::string(65535, 'x'), false);  // the whole window
  ASSERT_GT(behind.size(), 64u * 1024);                          // more than one read takes
  http2::AppendPing(behind, false, {1, 2, 3, 4, 5, 6, 7, 8});
  StreamEvent e;
  // 100 ms: the call waits by now, as a rule.
  ASSERT_EQ(HeadersWhileTheCallWaits(*stream, 100ms, behind, e), WaitOutcome::kReady);
  EXPECT_EQ(e.kind, StreamEvent::Kind::kHeaders);
  auto sent_at = std::chrono::steady_clock::now();
  auto ack = peer_->ExpectFlags(FrameType::PING, 1);
  ASSERT_TRUE(ack.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 5s);
}

// A PING that a call has been waiting long for reads with its response is
// answered while the stream stays open: the answer waits for company at
// most its time, which the serving thread keeps although it was asleep with
// no time to look again (the call had read through a whole lease).
TEST_F(ReadingTest, APingReadByALongWaitingCallIsAnsweredWhileItsStreamStaysOpen) {
  Connect(true);
  transport_->SetDeferralForTest(std::chrono::minutes(1));
  auto stream = Open();
  std::string ping;
  http2::AppendPing(ping, false, {1, 2, 3, 4, 5, 6, 7, 8});
  StreamEvent e;
  auto sent_at = std::chrono::steady_clock::now() + 100ms;
  // 100 ms is many leases: the serving thread sleeps with no time to look.
  ASSERT_EQ(HeadersWhileTheCallWaits(*stream, 100ms, ping, e), WaitOutcome::kReady);
  ASSERT_TRUE(peer_->ExpectFlags(FrameType::PING, 1).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 5s);
}

// A peer that floods PINGs and reads none of the answers is read no
// further once the answers waiting to be written reach their bound, however
// many calls open streams meanwhile (each looks at what has arrived first).
TEST_F(ReadingTest, AFloodThatCannotBeAnsweredIsNotReadFurtherByCallsThatOpen) {
  Connect(false);
  std::string pings;
  for (int i = 0; i < 1024; ++i)
    http2::AppendPing(pings, false, {'f', 'l', 'o', 'o', 'd', '!', '!', '!'});
  ASSERT_EQ(fcntl(peer_fd_, F_SETFL, fcntl(peer_fd_, F_GETFL) | O_NONBLOCK), 0);
  size_t written = 0;
  auto top_up = [&] {  // as much as the socket takes, whole frames in order
    for (int i = 0; i < 1000; ++i) {
      size_t at = written % pings.size();
      ssize_t n = write(peer_fd_, pings.data() + at, pings.size() - at);
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
  };
  for (int call = 0; call < 20; ++call) {
    top_up();
    auto stream = Open();
  }
  top_up();
  int unread = 0;
  ASSERT_EQ(ioctl(client_fd_, SIOCINQ, &unread), 0);
  const size_t read = written - static_cast<size_t>(unread);
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, size_t{1} << 20) << "of " << written << " bytes";
}

// The other threads of the process, and how often each has waited, as
// the kernel counts them (voluntary context switches).
std::map<std::string, long> OtherThreadsWaits() {
  std::map<std::string, long> waits;
  std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        waits[task.path().filename()] = std::stol(line.substr(24));
      }
    }
  }
  return waits;
}

// Calls one after another, each answered while it waits: the call's own
// wait is told of its response, and the serving thread, which watches the
// socket between calls, is not woken by it. A call that is not waiting yet
// when its answer comes lets the serving thread be told, so the peer gives
// each call a millisecond to reach its wait (a slowed build, say, takes a
// while from its send to its wait).
TEST_F(ReadingTest, AWaitingCallsResponseDoesNotWakeTheServingThread) {
  std::map<std::string, long> others = OtherThreadsWaits();  // a sanitizer's, say
  Connect(true);
  std::this_thread::sleep_for(20ms);  // the serving thread is asleep
  std::map<std::string, long> before = OtherThreadsWaits();
  for (const auto& [thread, waits] : others) before.erase(thread);
  ASSERT_FALSE(before.empty());  // the serving thread (and a sanitizer's, late)
  constexpr int kCalls = 200;
  std::thread peer([&] {
    for (int i = 0; i < kCalls; ++i) {
      auto id = peer_->Expect(FrameType::DATA);
      if (!id) return;
      std::this_thread::sleep_for(1ms);
      peer_->Answer(*id);
    }
  });
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto stream = Open();
    stream->SendLast(std::string(5, '\0'));
    StreamEvent e;
    if (stream->Next(CallContext::WithDeadline(std::chrono::steady_clock::now() + 10s), e) ==
            WaitOutcome::kReady &&
        AnsweredStream(e) == std::to_string(stream->id()))
      ++answered;
  }
  std::map<std::string, long> after = OtherThreadsWaits();
  long woken = 0;
  for (const auto& [thread, waits] : before) woken += after[thread] - waits;
  peer.join();
  EXPECT_EQ(answered, kCalls);
  // Told of each response, it would wait once for each call; a busy
  // machine delays calls on their way to their wait, so the margin is wide.
  EXPECT_LT(woken, kCalls * 3 / 4);
}

// A call that waits long for its response, and then its stream left open
// with nothing arriving, let the serving thread sleep: it is told of what
// arrives, and answers a PING that comes while nobody reads.
TEST_F(ReadingTest, ALongWaitAndAQuietOpenStreamLetTheServingThreadSleep) {
  std::map<std::string, long> others = OtherThreadsWaits();  // a sanitizer's, say
  Connect(true);
  std::this_thread::sleep_for(20ms);
  std::map<std::string, long> before = OtherThreadsWaits();
  for (const auto& [thread, waits] : others) before.erase(thread);
  ASSERT_FALSE(before.empty());
  auto woken_since = [&](std::map<std::string, long>& last) {
    std::map<std::string, long> now = OtherThreadsWaits();
    long woken = 0;
    for (auto& [thread, waits] : last) {
      woken += now[thread] - waits;
      waits = now[thread];
    }
    return woken;
  };
  auto stream = Open();
  stream->SendLast(std::string(5, '\0'));
  ASSERT_EQ(peer_->Expect(FrameType::DATA), 1u);
  StreamEvent e;
  EXPECT_EQ(stream->Next(CallContext::WithDeadline(std::chrono::steady_clock::now() + 500ms), e),
            WaitOutcome::kDeadline);
  long waiting = woken_since(before);
  std::this_thread::sleep_for(500ms);  // open, nobody reads, nothing comes
  long quiet = woken_since(before);
  // Looking every 10 ms, it would wait about 50 times in each.
  EXPECT_LT(waiting, 15);
  EXPECT_LT(quiet, 15);
  std::string ping;
  http2::AppendPing(ping, false, {'q', 'u', 'i', 'e', 't', 'p', 'n', 'g'});
  auto sent_at = std::chrono::steady_clock::now();
  peer_->Send(ping);
  ASSERT_TRUE(peer_->ExpectFlags(FrameType::PING, 1).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 2s);
}

}  // namespace
}  // namespace reedrpc::transport
