// Streaming calls over a socket pair, with the test playing the service
// frame by frame: both sides of a stream on two threads, cancellation and
// the deadline at each step, the call's end from the service while the
// client still sends, and a stream dropped midway.
#include "rpc/call/stream_call.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/base/byte_reader.h"
#include "rpc/hpack/decoder.h"
#include "rpc/http2/frame_decoder.h"
#include "rpc/http2/frame_encoder.h"
#include "rpc/http2/frame_reader.h"
#include "testing/in_child.h"
#include "testing/test_util.h"

namespace reedrpc::call {
namespace {

using gamemanagerpb::CreateGameRequest;
using gamemanagerpb::CreateGameResponse;
using http2::ErrorCode;
using http2::FrameType;

// The one transport of the test, handed to every call.
class OneTransport : public TransportSource {
 public:
  explicit OneTransport(std::shared_ptr<transport::Transport> t) : t_(std::move(t)) {}
  bool Closed() override { return false; }
  Result<std::shared_ptr<transport::Transport>> GetTransport(const CallContext&) override {
    return t_;
  }
  const std::string& authority() const override { return authority_; }
  void CallStarted() override { ++started; }
  void CallEnded() override { ++ended; }
  int started = 0, ended = 0;

 private:
  std::shared_ptr<transport::Transport> t_;
  std::string authority_ = "svc";
};

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
  bool Is(FrameType t) const { return type == static_cast<uint8_t>(t); }
  bool IsRst(ErrorCode code) const {
    return Is(FrameType::RST_STREAM) && static_cast<uint8_t>(payload[3]) == uint8_t(code);
  }
};

class StreamCallTest : public ::testing::Test {
 public:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    // A client that stops sending fails the test rather than hangs it.
    timeval limit{10, 0};
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    transport::Handshake h{transport::Fd(sv[0]), http2::SettingsFrame{false, {}}, "", "unix pair"};
    transport_ = *transport::Transport::Start(std::move(h), nullptr);
    source_ = std::make_unique<OneTransport>(transport_);
    // Each connection starts with HPACK states of its own.
    encoder_ = std::make_unique<hpack::HpackEncoder>();
    decoder_ = std::make_unique<hpack::HpackDecoder>();
    in_.clear();
    data_.clear();
    again_.clear();
    headers_.clear();
  }
  void TearDown() override {
    transport_->Close();
    close(peer_);
  }

  std::unique_ptr<ClientStream> Open(const CallContext& ctx) {
    auto s = ClientStream::Open(*source_, ctx, "/svc/Chat");
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s).value() : nullptr;
  }

  void PeerSend(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void PeerHeaders(const hpack::HeaderList& list, bool end, uint32_t stream = 1) {
    std::string block, f;
    std::vector<hpack::EncodeField> fields;
    for (const auto& x : list) fields.push_back({x.name, x.value});
    encoder_->Encode(fields, block);
    http2::AppendHeaders(f, stream, block, end);
    PeerSend(f);
  }
  void PeerMessage(const std::string& message, uint32_t stream = 1) {
    std::string prefixed(5, '\0');
    prefixed[4] = static_cast<char>(message.size());
    std::string f;
    http2::AppendData(f, stream, prefixed + message, false);
    PeerSend(f);
  }
  void PeerWindow(uint32_t inc) {
    std::string f;
    http2::AppendWindowUpdate(f, 0, inc);
    http2::AppendWindowUpdate(f, 1, inc);
    PeerSend(f);
  }
  // The client's next frame; nullopt once its socket ends (or nothing came
  // for 10 s).
  std::optional<Frame> PeerRead() {
    auto length = [&] {
      auto b = AsBytes(in_);
      return (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
    };
    while (in_.size() < 9 || in_.size() < 9 + length()) {
      char buf[65536];
      ssize_t got = read(peer_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      in_.append(buf, got);
    }
    auto b = AsBytes(in_);
    Frame f{b[3], b[4],
            ((uint32_t{b[5]} & 0x7f) << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8],
            in_.substr(9, length())};
    in_.erase(0, 9 + f.payload.size());
    if (f.Is(FrameType::HEADERS) && f.stream == 1)
      decoder_->Decode(AsBytes(f.payload), 1 << 20, headers_);
    if (f.Is(FrameType::DATA) && f.stream == 1) data_ += f.payload;
    if (f.Is(FrameType::DATA) && f.stream == 3) again_ += f.payload;
    return f;
  }
  // Reads until a frame satisfies `pred`; false when the socket ends first.
  template <class Pred>
  bool PeerReadUntil(Pred pred) {
    for (int i = 0; i < 100000; ++i) {
      auto f = PeerRead();
      if (!f) return false;
      if (pred(*f)) return true;
    }
    return false;
  }
  std::string Header(const std::string& name) {
    for (const auto& f : headers_) {
      if (f.name == name) return f.value;
    }
    return "";
  }

  int peer_ = -1;
  std::string in_;
  std::string data_;   // every DATA byte the client sent on stream 1
  std::string again_;  // and on stream 3, where a call goes when sent again
  hpack::HeaderList headers_;
  std::shared_ptr<transport::Transport> transport_;
  std::unique_ptr<OneTransport> source_;
  std::unique_ptr<hpack::HpackEncoder> encoder_;
  std::unique_ptr<hpack::HpackDecoder> decoder_;
};

CreateGameRequest Request(size_t size, char c) {
  CreateGameRequest r;
  r.kind = std::string(size, c);
  return r;
}

// Ping-pong on two threads: one sends each message only once the other has
// received the answer to the one before, so that every Send runs while the
// receiving thread waits in Recv. Large messages also make each Send wait
// for the window the service opens as it reads.
TEST_F(StreamCallTest, TwoThreadsPingPongOnOneStream) {
  for (size_t size : {10, 100000}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    constexpr int kRounds = 5;
    CallContext ctx =
        CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    auto stream = Open(ctx);
    ASSERT_NE(stream, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    std::thread sender([&] {
      for (int i = 0; i < kRounds; ++i) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return answered == i; });
        }
        EXPECT_TRUE(stream->Send(Request(size, static_cast<char>('a' + i))));
      }
      stream->CloseSend();
    });
    std::vector<std::string> got;
    std::thread receiver([&] {
      CreateGameResponse r;
      while (stream->Recv(&r)) {
        got.push_back(r.id);
        std::lock_guard lock(mu);
        ++answered;
        cv.notify_all();
      }
    });
    // The service: answers each whole message, opens the window for what it
    // read, and ends with trailers once the client has half-closed.
    PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
    size_t taken = 0;
    int answers = 0;
    bool ended = PeerReadUntil([&](const Frame& f) {
      if (f.Is(FrameType::DATA) && f.stream == 1) {
        if (!f.payload.empty()) PeerWindow(static_cast<uint32_t>(f.payload.size()));
        while (data_.size() >= taken + 5) {
          auto b = AsBytes(data_).subspan(taken);
          size_t n = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4];
          if (data_.size() < taken + 5 + n) break;
          taken += 5 + n;
          PeerMessage(std::string("\x0a\x02r", 3) + static_cast<char>('0' + answers++));
        }
      }
      return f.Is(FrameType::DATA) && (f.flags & 1);
    });
    ASSERT_TRUE(ended);
    PeerHeaders({{"grpc-status", "0"}, {"x-t", "v"}}, true);
    sender.join();
    receiver.join();
    EXPECT_EQ(got, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    EXPECT_EQ(data_.size(),
              kRounds * (5 + Request(size, 'a').kind.size() + 1 + (size < 128 ? 1 : 3)));
    EXPECT_TRUE(stream->Finish().ok());
    ASSERT_EQ(stream->trailers().size(), 1u);
    EXPECT_EQ(stream->trailers()[0].value, "v");
    // The header list is a unary call's.
    EXPECT_EQ(Header(":path"), "/svc/Chat");
    EXPECT_EQ(Header("te"), "trailers");
    EXPECT_FALSE(Header("grpc-timeout").empty());
  }
}

// Server streaming: the one request carries END_STREAM on its own frame;
// the messages come in order, then the status, with the response headers
// readable before the first message.
TEST_F(StreamCallTest, ServerStreamingTakesEveryMessageThenTheStatus) {
  auto stream = Open(CallContext());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->SendLast(Request(10, 'x')));
  EXPECT_FALSE(stream->Send(Request(10, 'y')));  // the sending side is closed
  uint8_t flags = 0;
  ASSERT_TRUE(PeerReadUntil([&](const Frame& f) {
    flags = f.flags;
    return f.Is(FrameType::DATA);
  }));
  EXPECT_EQ(data_.size(), 17u);  // one frame, with END_STREAM
  EXPECT_EQ(flags, 1);
  PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}, {"x-h", "1"}}, false);
  ASSERT_TRUE(stream->WaitForHeaders());
  ASSERT_EQ(stream->headers().size(), 1u);
  EXPECT_EQ(stream->headers()[0].key, "x-h");
  for (int i = 0; i < 3; ++i) PeerMessage(std::string("\x0a\x01", 2) + char('a' + i));
  PeerHeaders({{"grpc-status", "5"}, {"grpc-message", "gone"}}, true);
  CreateGameResponse r;
  std::string ids;
  while (stream->Recv(&r)) ids += r.id;
  EXPECT_EQ(ids, "abc");
  Status s = stream->Finish();
  EXPECT_EQ(s.code(), static_cast<uint32_t>(Code::kNotFound));
  EXPECT_EQ(s.description(), "gone");
  EXPECT_FALSE(stream->Recv(&r));
}

// Cancellation and the deadline, at each step of a call: whatever blocks
// (a Send on a closed window, a Recv with nothing come) returns at once, on
// either thread; Finish tells the status; the service sees RST_STREAM CANCEL.
TEST_F(StreamCallTest, CancelAndDeadlineAtEachStep) {
  enum class Step { kBeforeSend, kSendBlocked, kRecvWaits, kAfterCloseSend };
  const struct {
    const char* what;
    Step step;
  } kSteps[] = {{"before Send", Step::kBeforeSend},
                {"while Send waits for the window", Step::kSendBlocked},
                {"while Recv waits", Step::kRecvWaits},
                {"after CloseSend", Step::kAfterCloseSend}};
  for (bool cancel : {true, false}) {
    for (const auto& c : kSteps) {
      SCOPED_TRACE(std::string(c.what) + (cancel ? ", cancelled" : ", deadline"));
      TearDown();
      SetUp();
      CallContext ctx = cancel ? CallContext()
                               : CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(400));
      auto stream = Open(ctx);
      ASSERT_NE(stream, nullptr);
      if (c.step == Step::kBeforeSend) {
        if (cancel) ctx.Cancel();
        if (!cancel) {
          // The deadline passes while the receiving side waits.
          EXPECT_FALSE(stream->Recv(nullptr));
        }
        EXPECT_FALSE(stream->Send(Request(10, 'x')));
      } else {
        // A receiver waits beside whatever the step does.
        auto recv = std::async(std::launch::async, [&] { return stream->Recv(nullptr); });
        bool blocked_send = c.step == Step::kSendBlocked;
        auto send = std::async(std::launch::async, [&] {
          bool ok = stream->Send(Request(blocked_send ? 200000 : 10, 'x'));
          if (c.step == Step::kAfterCloseSend) stream->CloseSend();
          return ok;
        });
        // The service has seen what the step sends before the call ends.
        ASSERT_TRUE(PeerReadUntil([&](const Frame& f) {
          if (blocked_send) return data_.size() >= 65535;
          if (c.step == Step::kAfterCloseSend) return f.Is(FrameType::DATA) && (f.flags & 1);
          return f.Is(FrameType::DATA);
        }));
        // A Send that is not held back has returned before the call ends:
        // the service may see its DATA before Send leaves the transport.
        std::optional<bool> sent;
        if (!blocked_send) sent = send.get();
        if (cancel) ctx.Cancel();
        EXPECT_EQ(sent ? *sent : send.get(), !blocked_send);
        EXPECT_FALSE(recv.get());
      }
      Status s = stream->Finish();
      EXPECT_EQ(s.code(), static_cast<uint32_t>(cancel ? Code::kCanceled : Code::kDeadlineExceeded))
          << s.Text();
      EXPECT_TRUE(PeerReadUntil(
          [](const Frame& f) { return f.stream == 1 && f.IsRst(ErrorCode::CANCEL); }));
    }
  }
}

// The service ends the call while the client still sends or reads: Send
// reports the end, Finish gives the status, and nothing more goes out.
TEST_F(StreamCallTest, TheServiceEndsTheCallWhileTheClientSends) {
  const struct {
    const char* what;
    std::function<void(StreamCallTest&)> end;
    Code code;
    std::optional<ErrorCode> peer_sees;
  } kCases[] = {
      {"a status in trailers",
       [](StreamCallTest& t) {
         t.PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         t.PeerHeaders({{"grpc-status", "3"}, {"grpc-message", "bad"}}, true);
       },
       Code::kInvalidArgument, ErrorCode::NO_ERROR},
      {"RST_STREAM in the middle",
       [](StreamCallTest& t) {
         std::string f;
         http2::AppendRstStream(f, 1, ErrorCode::INTERNAL_ERROR);
         t.PeerSend(f);
       },
       Code::kInternal, std::nullopt},
      {"a message over the receive limit",
       [](StreamCallTest& t) {
         t.PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         std::string f;
         http2::AppendData(f, 1, std::string("\0\x01\0\0\0", 5), false);  // 16 MiB announced
         t.PeerSend(f);
       },
       Code::kResourceExhausted, ErrorCode::CANCEL},
      {"a message announced at 4 GiB",
       [](StreamCallTest& t) {
         t.PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         std::string f;
         http2::AppendData(f, 1, std::string("\0\xff\xff\xff\xff", 5), false);
         t.PeerSend(f);
       },
       Code::kResourceExhausted, ErrorCode::CANCEL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto stream = Open(CallContext());
    ASSERT_NE(stream, nullptr);
    auto send = std::async(std::launch::async, [&] {
      return stream->Send(Request(200000, 'x'));  // blocks on the window
    });
    auto recv = std::async(std::launch::async, [&] { return stream->Recv(nullptr); });
    ASSERT_TRUE(PeerReadUntil([&](const Frame&) { return data_.size() >= 65535; }));
    c.end(*this);
    EXPECT_FALSE(recv.get());
    EXPECT_FALSE(send.get());
    EXPECT_FALSE(stream->Send(Request(10, 'y')));
    Status s = stream->Finish();
    EXPECT_EQ(s.code(), static_cast<uint32_t>(c.code)) << s.Text();
    PeerWindow(1 << 20);  // an open window now lets nothing more out
    stream.reset();
    transport_->Close();
    bool reset = false;
    EXPECT_FALSE(PeerReadUntil([&](const Frame& f) {
      if (f.stream == 1 && f.Is(FrameType::RST_STREAM)) {
        reset = true;
        EXPECT_TRUE(c.peer_sees && f.IsRst(*c.peer_sees));
      }
      return false;
    }));
    EXPECT_EQ(reset, c.peer_sees.has_value());
    EXPECT_EQ(data_.size(), 65535u);
  }
}

// A service that sends faster than the client reads: the stream's window
// goes back only as Recv takes messages, so the service can never have
// more than one window of unread messages in flight.
TEST_F(StreamCallTest, ASlowReaderReturnsTheWindowOnlyAsItTakesMessages) {
  auto stream = Open(CallContext());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Send(Request(10, 'x')));
  PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
  constexpr size_t kFramed = 5 + 2 + 100;  // one message of a 100-byte id
  const size_t kFit = 65535 / kFramed;     // what the first window holds
  std::string message = std::string("\x0a\x64", 2) + std::string(100, 'm');
  for (size_t i = 0; i < kFit; ++i) PeerMessage(message);
  size_t returned = 0;  // the stream's window the client gave back
  auto window_back = [&](const Frame& f) {
    if (f.Is(FrameType::WINDOW_UPDATE) && f.stream == 1) {
      auto b = AsBytes(f.payload);
      returned += (size_t{b[0] & 0x7fu} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
      return true;
    }
    return false;
  };
  CreateGameResponse r;
  size_t taken = 0, sent = kFit;
  for (int round = 0; round < 6; ++round) {
    // The client takes a third of a window's worth and gives back no more
    // than it took; the service sends again only what came back.
    for (size_t i = 0; i < kFit / 3; ++i, ++taken) {
      ASSERT_TRUE(stream->Recv(&r));
      ASSERT_EQ(r.id, message.substr(2));
    }
    ASSERT_TRUE(PeerReadUntil(window_back));
    EXPECT_LE(returned, taken * kFramed);
    for (; (sent - kFit) * kFramed + kFramed <= returned; ++sent) PeerMessage(message);
  }
  EXPECT_GT(sent, 2 * kFit);  // the window came back round after round
}

// A stream dropped before its end is cancelled: the service sees RST_STREAM
// CANCEL, and the call counts as ended.
TEST_F(StreamCallTest, AStreamDestroyedMidwayIsCancelled) {
  auto stream = Open(CallContext());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Send(Request(10, 'x')));
  PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
  ASSERT_TRUE(stream->WaitForHeaders());
  EXPECT_EQ(source_->ended, 0);
  stream.reset();
  EXPECT_EQ(source_->ended, 1);
  EXPECT_TRUE(
      PeerReadUntil([](const Frame& f) { return f.stream == 1 && f.IsRst(ErrorCode::CANCEL); }));
  EXPECT_EQ(data_.size(), 5u + 2 + 10);
}

// A stream the service refused before processing any of it is sent again
// on a new stream with every message so far (and the half-close), whichever
// side meets the refusal first; not once the response has begun, nor when
// the messages outgrew what is kept for that.
TEST_F(StreamCallTest, AStreamTheServiceRefusedIsSentAgainWithItsMessages) {
  enum class Then { kRecv, kSend };
  const struct {
    const char* what;
    std::vector<size_t> sizes;  // the messages sent before the refusal
    bool close_send;
    bool headers_first;  // the service had begun its response
    Then then;
    bool again;
  } kCases[] = {
      {"the receiving side meets it", {10, 20}, false, false, Then::kRecv, true},
      {"the next Send meets it", {10, 20}, false, false, Then::kSend, true},
      {"after the half-close", {10, 20}, true, false, Then::kRecv, true},
      {"with nothing sent yet", {}, false, false, Then::kRecv, true},
      {"once the response has begun", {10}, false, true, Then::kRecv, false},
      {"messages over the replay limit",
       {100000, 100000, 100000},
       false,
       false,
       Then::kRecv,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // A call sent again where it should not be fails rather than hangs.
    auto stream = Open(
        CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_NE(stream, nullptr);
    PeerWindow(1 << 20);  // nothing waits for the window
    size_t total = 0;     // the framed bytes of the messages sent
    auto send = [&](size_t n, char fill) {
      EXPECT_TRUE(stream->Send(Request(n, fill)) || !c.again);
      CreateGameRequest m = Request(n, fill);
      total += FrameRequest(&m)->size();
    };
    for (size_t i = 0; i < c.sizes.size(); ++i) send(c.sizes[i], char('a' + i));
    if (c.close_send) stream->CloseSend();
    // The service has it all: the HEADERS, the messages, the half-close.
    auto has_all = [&](uint32_t id, const std::string& data) {
      bool headers = false, ended = false;
      return [&, id, headers, ended](const Frame& f) mutable {
        if (f.stream == id && f.Is(FrameType::HEADERS)) headers = true;
        if (f.stream == id && (f.flags & 1) != 0) ended = true;
        return headers && data.size() == total && ended == c.close_send;
      };
    };
    ASSERT_TRUE(PeerReadUntil(has_all(1, data_)));
    if (c.headers_first) {
      PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
      ASSERT_TRUE(stream->WaitForHeaders());
    }
    std::string rst;
    http2::AppendRstStream(rst, 1, ErrorCode::REFUSED_STREAM);
    PeerSend(rst);
    if (c.then == Then::kSend) send(30, 'z');
    CreateGameResponse r;
    std::future<bool> got = std::async(std::launch::async, [&] { return stream->Recv(&r); });
    if (!c.again) {
      EXPECT_FALSE(got.get());
      EXPECT_EQ(stream->Finish().code(), static_cast<uint32_t>(Code::kUnavailable));
      stream.reset();
      transport_->Close();
      EXPECT_FALSE(PeerReadUntil([](const Frame& f) { return f.stream == 3; }));
      continue;
    }
    // The new stream carries what the first one did, in order.
    ASSERT_TRUE(PeerReadUntil(has_all(3, again_)));
    EXPECT_EQ(again_.substr(0, data_.size()), data_);
    PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false, 3);
    PeerMessage(std::string("\x0a\x02ok", 4), 3);
    PeerHeaders({{"grpc-status", "0"}}, true, 3);
    ASSERT_TRUE(got.get());
    EXPECT_EQ(r.id, "ok");
    if (!c.close_send) stream->CloseSend();
    EXPECT_TRUE(stream->Finish().ok());
  }
}

// The call's own receive limit bounds each message of the stream: one at it
// is taken, one announced over it ends the call.
TEST_F(StreamCallTest, TheReceiveLimitIsTheCallsToSet) {
  const CallOption opts[] = {MaxReceiveMessageSize(10)};
  auto s = ClientStream::Open(*source_, CallContext(), "/svc/Chat", opts);
  ASSERT_TRUE(s.ok());
  std::unique_ptr<ClientStream> stream = std::move(s).value();
  PeerHeaders({{":status", "200"}, {"content-type", "application/grpc"}}, false);
  std::string f;
  http2::AppendData(f, 1, std::string("\0\0\0\0\x0a", 5) + std::string(10, 'a'), false);
  http2::AppendData(f, 1, std::string("\0\0\0\0\x0b", 5), false);
  PeerSend(f);
  EXPECT_TRUE(stream->Recv(nullptr));
  EXPECT_FALSE(stream->Recv(nullptr));
  Status st = stream->Finish();
  EXPECT_EQ(st.code(), static_cast<uint32_t>(Code::kResourceExhausted));
  EXPECT_EQ(st.description(), "grpc: received message larger than max (11 vs. 10)");
}

// A service that streams without end: kEndless bytes of messages that fill
// a frame each, sent as fast as the windows let it or, `ignore_window`, as
// fast as it can. The client reads nothing until the service can send no
// more (its windows are used up, or it has sent all), then reads to the end.
constexpr uint64_t kEndless = 64 << 20;
constexpr size_t kFrame = 16384;

struct EndlessOutcome {
  uint64_t sent_unread = 0;  // what the service had sent when it stalled
  uint64_t taken = 0;        // messages the client took
  bool ok = false;
  long peak_growth = 0;
};

EndlessOutcome EndlessStream(bool ignore_window) {
  return testing::InChild<EndlessOutcome>(
      [] { return 0; },
      [&](int) {
        EndlessOutcome o;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return o;
        timeval limit{10, 0};  // a peer that writes to a client gone away gives up
        setsockopt(sv[1], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        transport::Handshake h{transport::Fd(sv[0]), http2::SettingsFrame{false, {}}, "",
                               "unix pair"};
        auto t = transport::Transport::Start(std::move(h), nullptr);
        if (!t.ok()) return o;
        OneTransport source(*t);
        std::mutex mu;
        std::condition_variable cv;
        bool stalled = false;
        uint64_t sent = 0;
        std::thread peer([&, fd = sv[1]] {
          auto stall = [&] {
            std::lock_guard<std::mutex> lock(mu);
            if (!stalled) o.sent_unread = sent;
            stalled = true;
            cv.notify_all();
          };
          http2::FrameReader reader;
          std::optional<http2::Http2Error> error;
          // Reads one chunk of the client's frames; the windows they return.
          int64_t conn = 65535, stream = 65535;
          bool acked = false, opened = false;
          auto read_some = [&] {
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            reader.Append(AsBytes(std::string_view(buf, static_cast<size_t>(n))));
            while (auto f = reader.Take(error)) {
              if (f->header.type == static_cast<uint8_t>(FrameType::PING) &&
                  (f->header.flags & 1)) {
                acked = true;
              }
              if (f->header.type == static_cast<uint8_t>(FrameType::HEADERS)) opened = true;
              if (f->header.type != static_cast<uint8_t>(FrameType::WINDOW_UPDATE)) continue;
              auto b = f->payload;
              int64_t inc = (int64_t{b[0] & 0x7f} << 24) | (int64_t{b[1]} << 16) |
                            (int64_t{b[2]} << 8) | b[3];
              (f->header.stream_id == 0 ? conn : stream) += inc;
            }
            return true;
          };
          auto open = [&] { return conn >= int64_t{kFrame} && stream >= int64_t{kFrame}; };
          hpack::HpackEncoder encoder;
          std::string block, out;
          std::vector<hpack::EncodeField> fields = {{":status", "200"},
                                                    {"content-type", "application/grpc"}};
          encoder.Encode(fields, block);
          http2::AppendHeaders(out, 1, block, false);
          std::string message(kFrame, 'm');
          message.replace(0, 5, std::string("\0\0\0\x3f\xfb", 5));  // kFrame - 5 bytes follow
          http2::AppendData(out, 1, message, false);
          const std::string frame = out.substr(out.size() - 9 - kFrame);
          bool up = true;
          while (up && !opened) up = read_some();  // the call's HEADERS come first
          up = up && send(fd, out.data(), out.size() - frame.size(), MSG_NOSIGNAL) > 0;
          while (up && sent < kEndless) {
            if (ignore_window || open()) {
              up = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(frame.size());
              conn -= kFrame;
              stream -= kFrame;
              sent += kFrame;
              continue;
            }
            // The windows are closed. A PING's round trip shows whether the
            // client opens them while it reads nothing.
            std::string ping;
            http2::AppendPing(ping, false, {'e', 'n', 'd', 'l', 'e', 's', 's', '!'});
            up = send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) > 0;
            for (acked = false; up && !acked;) up = read_some();
            if (up && !open()) stall();
            while (up && !open()) up = read_some();
          }
          if (up) {
            block.clear();
            out.clear();
            std::vector<hpack::EncodeField> trailers = {{"grpc-status", "0"}};
            encoder.Encode(trailers, block);
            http2::AppendHeaders(out, 1, block, true);
            up = send(fd, out.data(), out.size(), MSG_NOSIGNAL) > 0;
          }
          stall();
          while (read_some()) {
          }
        });
        {
          auto s = ClientStream::Open(source, CallContext(), "/svc/Tail");
          if (s.ok() && (*s)->SendLast(Request(1, 'x'))) {
            {
              std::unique_lock<std::mutex> lock(mu);
              cv.wait_for(lock, std::chrono::seconds(30), [&] { return stalled; });
            }
            while ((*s)->Recv(nullptr)) ++o.taken;
            o.ok = (*s)->Finish().ok();
          }
        }
        (*t)->Close();
        peer.join();
        close(sv[1]);
        return o;
      });
}

// A service that streams without end to a client that reads slowly holds
// about one window unread; one that ignores the windows ends the call with a
// flow-control error. Memory stays bounded either way.
TEST(StreamMemoryTest, AnEndlessStreamHoldsAboutOneWindow) {
  EndlessOutcome honest = EndlessStream(false);
  EXPECT_TRUE(honest.ok);
  EXPECT_EQ(honest.taken, kEndless / kFrame);
  EXPECT_LE(honest.sent_unread, 65535u);
  EndlessOutcome hostile = EndlessStream(true);
  EXPECT_FALSE(hostile.ok);
  EXPECT_LT(hostile.taken, kEndless / kFrame / 16);
  if (testing::kSanitized) return;
  EXPECT_LT(honest.peak_growth, 4 << 20);
  EXPECT_LT(hostile.peak_growth, 4 << 20);
}

}  // namespace
}  // namespace reedrpc::call
