// The unary call exchange against a scripted HTTP/2 peer over loopback TCP:
// the request as the service sees it, each response rule and each failure
// with its code, description, and what the peer sees afterwards.
#include "rpc/call/unary_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/channel/channel.h"
#include "rpc/http2/frame_encoder.h"
#include "testing/proto/kinds2.pb.h"
#include "testing/scripted_peer.h"

namespace reedrpc::call {
namespace {

using gamemanagerpb::CreateGameRequest;
using gamemanagerpb::CreateGameResponse;
using hpack::HeaderList;
using testing::PeerConnection;
using testing::PeerRequest;
using testing::RecordedFrame;
using testing::ScriptedPeer;
using Handler = ScriptedPeer::Handler;

// The full method path: the calls below pass it to Invoke, and the first test expects it back
// unchanged as the ":path" header.
constexpr std::string_view kMethod = "/reedparlor.v1.GameManager/CreateGame";
// Key 0A is field 1, length-delimited, and 03 is its length. The literal is split because a, b and
// c are hex digits and would otherwise be read as part of the \x03 escape. Size 5 counts the two
// leading bytes and the three letters.
const std::string kAbc(
    "\x0a\x03"
    "abc",
    5);  // CreateGameResponse{id: "abc"}

// What one call came to. An empty error means success; the response is checked only then, since a
// failed call promises nothing about it here.
struct Outcome {
  std::optional<Error> error;
  CreateGameResponse response;
};

// Makes one blocking call with no call options on a channel the caller owns, so a test can reuse
// the channel or cancel ctx from another thread. The default kind "pig" is what the request byte
// checks rely on.
Outcome Call(channel::Channel& ch, const CallContext& ctx, const std::string& kind = "pig") {
  CreateGameRequest req;
  req.kind = kind;
  Outcome o;
  o.error = ch.Invoke(ctx, kMethod, &req, &o.response, {});
  return o;
}

// Opens a channel of its own for a single call and closes it before returning. The deadline starts
// counting only after Open has returned. Tests that need several calls on one channel, or a
// context without a deadline, use Call directly.
Outcome CallPeer(ScriptedPeer& peer,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(3000),
                 const std::string& kind = "pig") {
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  EXPECT_TRUE(ch.ok());
  Outcome o =
      Call(**ch, CallContext::WithDeadline(std::chrono::steady_clock::now() + deadline), kind);
  (void)(*ch)->Close();
  return o;
}

// True for an RST_STREAM frame carrying exactly this error code, on whatever stream. The size test
// comes first because the four payload bytes are read right after it.
bool IsRst(const RecordedFrame& f, http2::ErrorCode code) {
  if (f.type != static_cast<uint8_t>(http2::FrameType::RST_STREAM) || f.payload.size() != 4)
    return false;
  auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
  // The code is sent big-endian: 00 00 00 08 gives 8, CANCEL. Reading through uint8_t keeps bytes
  // of 80 and above from being sign-extended, and widening to uint32_t before the shift keeps the
  // top byte out of a signed int's sign bit.
  uint32_t c = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return c == static_cast<uint32_t>(code);
}

// Counts over the whole recording, across streams and connections; a match adds 1 because the
// comparison is converted to int.
int CountType(const std::vector<RecordedFrame>& frames, http2::FrameType t) {
  int n = 0;
  for (const auto& f : frames) n += f.type == static_cast<uint8_t>(t);
  return n;
}

// Headers, then raw DATA bytes, then trailers (or not).
Handler Respond(HeaderList headers, std::string data, std::optional<HeaderList> trailers,
                bool data_ends = false) {
  // The arguments are captured by copy, since the handler runs after Respond has returned, when
  // its parameters are gone.
  return [=](PeerConnection& c, const PeerRequest& r) {
    c.SendHeaders(r.stream_id, headers, false);
    // With empty data a DATA frame goes out only if it has to carry END_STREAM. Respond(kOk, "",
    // kStatus0) therefore sends headers and trailers with nothing in between.
    if (!data.empty() || data_ends) c.SendData(r.stream_id, data, data_ends);
    // Without trailers and with data_ends false the peer leaves its side of the stream open. Cases
    // that expect the client to send a reset for a bad message depend on that.
    if (trailers) c.SendTrailers(r.stream_id, *trailers);
  };
}
// A response made of a single header block that also ends the stream, so the response headers and
// the gRPC status arrive in the same frame.
Handler TrailersOnly(HeaderList all) {
  return [=](PeerConnection& c, const PeerRequest& r) { c.SendHeaders(r.stream_id, all, true); };
}

const HeaderList kOk = PeerConnection::OkHeaders();
const HeaderList kStatus0 = {{"grpc-status", "0"}};

// One scripted response and the error it must produce. With no code, the description and peer_sees
// are not looked at.
struct FailureCase {
  const char* what;
  Handler handler;
  std::optional<uint32_t> code;  // nullopt: the plain "EOF" error
  std::string description;
  // The reset the client must send. Left empty, it is a check too: no RST_STREAM may have been
  // recorded when the call is over.
  std::optional<http2::ErrorCode> peer_sees = std::nullopt;
};

// Gives each case a new peer and a new channel, so stream numbers and recorded frames do not carry
// over. A failed ASSERT returns from this helper, which skips the remaining cases but lets the
// calling test go on.
void RunCases(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.handler);
    Outcome o = CallPeer(peer);
    ASSERT_TRUE(o.error.has_value());
    // The plain "EOF" error has no status attached, so there is neither a code nor a description
    // to compare.
    if (!c.code) {
      EXPECT_FALSE(o.error->status().has_value());
      EXPECT_EQ(o.error->text(), "EOF");
      continue;
    }
    ASSERT_TRUE(o.error->status().has_value()) << o.error->text();
    EXPECT_EQ(o.error->status()->code(), *c.code) << o.error->text();
    EXPECT_EQ(o.error->status()->description(), c.description);
    // The reset reaches the peer some time after the call has returned to the client, so its
    // arrival is waited for. Its absence can only be judged from the frames recorded by then.
    if (c.peer_sees) {
      EXPECT_TRUE(peer.WaitFor([&](const RecordedFrame& f) { return IsRst(f, *c.peer_sees); }))
          << "no RST_STREAM " << http2::ErrorCodeName(static_cast<uint32_t>(*c.peer_sees));
    } else {
      auto frames = peer.frames();
      EXPECT_EQ(CountType(frames, http2::FrameType::RST_STREAM), 0);
    }
  }
}

TEST(UnaryCallTest, SuccessAndTheRequestAsTheServiceSeesIt) {
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, kAbc); });
  Outcome o = CallPeer(peer);
  ASSERT_FALSE(o.error.has_value()) << o.error->text();
  EXPECT_EQ(o.response.GetId(), "abc");

  // Kept in a local because the two pointers below point into it.
  auto frames = peer.frames();
  const RecordedFrame* headers = nullptr;
  const RecordedFrame* data = nullptr;
  for (const auto& f : frames) {
    // Frame type 1 is HEADERS and 0 is DATA. A later frame of the same type would replace an
    // earlier one, which does not matter for a single small request.
    if (f.type == 1) headers = &f;
    if (f.type == 0) data = &f;
  }
  ASSERT_TRUE(headers && data);
  EXPECT_EQ(headers->stream_id, 1u);
  // The request headers must leave the stream open, because the message follows in DATA;
  // END_STREAM belongs on that frame, as checked at the end.
  EXPECT_EQ(headers->flags & http2::flags::END_STREAM, 0);
  ASSERT_EQ(headers->headers.size(), 8u);
  const char* names[] = {":method",      ":scheme",    ":path", ":authority",
                         "content-type", "user-agent", "te",    "grpc-timeout"};
  // Names are compared by position, so the order of the fields is part of what is tested, with the
  // pseudo-headers ahead of the regular ones.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(headers->headers[i].name, names[i]);
  EXPECT_EQ(headers->headers[0].value, "POST");
  EXPECT_EQ(headers->headers[1].value, "http");
  EXPECT_EQ(headers->headers[2].value, kMethod);
  EXPECT_EQ(headers->headers[3].value, peer.target());
  EXPECT_EQ(headers->headers[4].value, "application/grpc");
  EXPECT_EQ(headers->headers[5].value, "reedrpc/" RP_VERSION);
  EXPECT_EQ(headers->headers[6].value, "trailers");
  const std::string& timeout = headers->headers[7].value;
  // The unit "u" is microseconds. The 3000 ms deadline is 3,000,000 at most, and less by the time
  // the headers are written; the lower bound of 2,000,000 leaves a second for a slow machine.
  ASSERT_EQ(timeout.back(), 'u');
  EXPECT_LE(std::stoll(timeout.substr(0, timeout.size() - 1)), 3000000);
  EXPECT_GT(std::stoll(timeout.substr(0, timeout.size() - 1)), 2000000);
  // A zero flag byte, the length 00 00 00 05, then the message 0A 03 "pig". The size 10 must be
  // given because the literal starts with a NUL and would otherwise give an empty string.
  EXPECT_EQ(data->payload, std::string("\0\0\0\0\x05\x0a\x03pig", 10));
  EXPECT_TRUE(data->flags & http2::flags::END_STREAM);
}

TEST(UnaryCallTest, NoDeadlineMeansNoTimeoutHeaderAndEmptyRequestIsFivezeroBytes) {
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, ""); });
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  ASSERT_TRUE(ch.ok());
  // A default CallContext has no deadline, so grpc-timeout is left out and 7 header fields remain
  // of the usual 8. The empty kind adds no bytes to the message, which leaves just the 5-byte
  // prefix: flag 0 and length 0.
  Outcome o = Call(**ch, CallContext(), "");
  ASSERT_FALSE(o.error.has_value()) << o.error->text();
  (void)(*ch)->Close();
  for (const auto& f : peer.frames()) {
    if (f.type == 1) {
      EXPECT_EQ(f.headers.size(), 7u);
    }
    if (f.type == 0) {
      EXPECT_EQ(f.payload, std::string(5, '\0'));
    }
  }
}

// How the end of the stream becomes an error. The peer has ended the stream itself in these cases,
// so no case names a reset and RunCases checks that none was sent. Code 0 without a message still
// fails, as a unary call needs one response.
TEST(UnaryCallTest, StatusFromTheEndOfTheStream) {
  // Its code agrees with the grpc-status 5 it is sent with, so the record's message "gone"
  // replaces grpc-message.
  std::string details_ok = "CAUSBGdvbmU";   // base64 of {code: 5, message: "gone"}, unpadded
  // Code 3 contradicts the grpc-status 5 it is sent with, which turns the result into code 13.
  // Sent twice, the same record is dropped and grpc-status and grpc-message stand.
  std::string details_bad = "CAMSBGdvbmU";  // {code: 3, message: "gone"}
  // Some results worth tracing: "-1" wraps to 4294967295 as an unsigned 32-bit code. In
  // "%41%%41%zz%4" both %41 become A, while the lone %, %zz and the cut-off %4 stay as they are. A
  // framed kAbc cut to 7 bytes holds the 5-byte prefix and 2 of 5 message bytes; that truncation
  // is reported even over a good status, and in the last case over status 5.
  RunCases({
      {"code 0 and no message",
       TrailersOnly(
           {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}}),
       std::nullopt, ""},
      {"code 0 after headers, no message", Respond(kOk, "", kStatus0), std::nullopt, ""},
      {"message then code 5 with %-encoded text",
       Respond(kOk, PeerConnection::Framed(kAbc),
               HeaderList{{"grpc-status", "5"}, {"grpc-message", "game%20over"}}),
       5, "game over"},
      {"status without message", Respond(kOk, "", HeaderList{{"grpc-status", "7"}}), 7, ""},
      {"no grpc-status",
       Respond(kOk, PeerConnection::Framed(kAbc), HeaderList{{"grpc-message", "x"}}), 2, "x"},
      {"grpc-status -1", Respond(kOk, "", HeaderList{{"grpc-status", "-1"}}), 4294967295u, ""},
      {"message decoding",
       Respond(kOk, "", HeaderList{{"grpc-status", "3"}, {"grpc-message", "%41%%41%zz%4"}}), 3,
       "A%A%zz%4"},
      {"details record matches",
       Respond(kOk, "",
               HeaderList{{"grpc-status", "5"},
                          {"grpc-message", "ignored"},
                          {"grpc-status-details-bin", details_ok}}),
       5, "gone"},
      {"details record mismatch",
       Respond(kOk, "",
               HeaderList{{"grpc-status", "5"},
                          {"grpc-message", "m"},
                          {"grpc-status-details-bin", details_bad}}),
       13,
       "grpc-status-details-bin mismatch: grpc-status=NotFound, grpc-message=\"m\", "
       "grpc-status-details-bin=code:3 message:\"gone\""},
      {"details record twice is ignored",
       Respond(kOk, "",
               HeaderList{{"grpc-status", "5"},
                          {"grpc-message", "m"},
                          {"grpc-status-details-bin", details_bad},
                          {"grpc-status-details-bin", details_bad}}),
       5, "m"},
      {"no trailers after DATA END_STREAM",
       Respond(kOk, PeerConnection::Framed(kAbc), std::nullopt, true), 13,
       "server closed the stream without sending trailers"},
      {"stream ends inside a message",
       Respond(kOk, PeerConnection::Framed(kAbc).substr(0, 7), kStatus0), 13, "unexpected EOF"},
      {"stream ends inside a prefix",
       Respond(kOk, std::string(3, '\0'), HeaderList{{"grpc-status", "5"}}), 13, "unexpected EOF"},
  });
}

TEST(UnaryCallTest, FirstHeadersRules) {
  // Adds a grpc-status of 0 and ends the stream, so a case built with this fails by its header
  // fault alone, even though the peer claims success.
  auto with = [](HeaderList h) {
    h.push_back({"grpc-status", "0"});
    return TrailersOnly(h);
  };
  // The peer sees a reset even where its response had already ended the stream. "0200" is refused
  // although it reads as 200, so the number alone does not decide. With two faults the texts are
  // joined by "; " and the code comes from the HTTP status: 404 with text/html gives 12.
  // 2147483648 is one past the largest signed 32-bit value. Base64 offsets count from 0: in "ab$d"
  // byte 2 is the "$", in "QQ=" the single "=".
  RunCases({
      {":status 0200", with({{":status", "0200"}, {"content-type", "application/grpc"}}), 2,
       "unexpected HTTP status code received from server: 200 (OK)",
       http2::ErrorCode::PROTOCOL_ERROR},
      {":status 404 and text/html", with({{":status", "404"}, {"content-type", "text/html"}}), 12,
       "unexpected HTTP status code received from server: 404 (Not Found); transport: received "
       "unexpected "
       "content-type \"text/html\"",
       http2::ErrorCode::PROTOCOL_ERROR},
      {":status 503", with({{":status", "503"}, {"content-type", "application/grpc"}}), 14,
       "unexpected HTTP status code received from server: 503 (Service Unavailable)",
       http2::ErrorCode::PROTOCOL_ERROR},
      {":status 299 has no phrase",
       with({{":status", "299"}, {"content-type", "application/grpc"}}), 2,
       "unexpected HTTP status code received from server: 299 ()",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"missing :status", with({{"content-type", "application/grpc"}}), 13,
       "malformed header: missing HTTP status", http2::ErrorCode::PROTOCOL_ERROR},
      {":status not a number", with({{":status", "abc"}, {"content-type", "application/grpc"}}), 13,
       "transport: malformed http-status: parsing \"abc\": invalid syntax",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"missing content-type", with({{":status", "200"}}), 2,
       "malformed header: missing HTTP content-type", http2::ErrorCode::PROTOCOL_ERROR},
      {"grpc-web", with({{":status", "200"}, {"content-type", "application/grpc-web"}}), 2,
       "transport: received unexpected content-type \"application/grpc-web\"",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"case matters", with({{":status", "200"}, {"content-type", "Application/grpc"}}), 2,
       "transport: received unexpected content-type \"Application/grpc\"",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"grpc-status too large",
       TrailersOnly({{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", "2147483648"}}),
       13, "transport: malformed grpc-status: parsing \"2147483648\": value out of range",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"bad -bin in headers",
       Respond({{":status", "200"}, {"content-type", "application/grpc"}, {"x-bin", "ab$d"}}, "",
               kStatus0),
       13, "transport: malformed x-bin: illegal base64 data at input byte 2",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"bad -bin in trailers", Respond(kOk, "", HeaderList{{"grpc-status", "0"}, {"y-bin", "QQ="}}),
       13, "transport: malformed y-bin: illegal base64 data at input byte 2",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"later HEADERS not ending the stream",
       [](PeerConnection& c, const PeerRequest& r) {
         c.SendHeaders(r.stream_id, PeerConnection::OkHeaders(), false);
         // A second header block has to be the trailers and so must end the stream; this one
         // leaves it open.
         c.SendHeaders(r.stream_id, {{"x", "y"}}, false);
       },
       13, "a HEADERS frame cannot appear in the middle of a stream",
       http2::ErrorCode::PROTOCOL_ERROR},
      {"forbidden field name",
       Respond({{":status", "200"}, {"content-type", "application/grpc"}, {"Foo", "1"}}, "",
               kStatus0),
       13, "invalid header field name \"Foo\"", http2::ErrorCode::PROTOCOL_ERROR},
  });
}

// The accepted side of the rules above: after "application/grpc" a "+" or ";" may follow, whereas
// "-web" is refused. Binary fields may be padded, as in "QQ==", or not, as in "QUI", in headers
// and trailers alike.
TEST(UnaryCallTest, GoodContentTypesAndPaddedBase64AreAccepted) {
  for (std::string ct : {"application/grpc+proto", "application/grpc;charset=utf-8"}) {
    SCOPED_TRACE(ct);
    ScriptedPeer peer(Respond({{":status", "200"}, {"content-type", ct}, {"x-bin", "QQ=="}},
                              PeerConnection::Framed(kAbc),
                              HeaderList{{"grpc-status", "0"}, {"y-bin", "QUI"}}));
    Outcome o = CallPeer(peer);
    EXPECT_FALSE(o.error.has_value()) << o.error->text();
  }
}

// A message that misses a required field, in either direction, is reported
// as a message that does not decode or encode is.
TEST(UnaryCallTest, RequiredFieldsNotSet) {
  // A message of length zero is a valid frame, so the failure has to come from decoding it and not
  // from a missing response.
  ScriptedPeer peer(Respond(kOk, PeerConnection::Framed(""), kStatus0));
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  ASSERT_TRUE(ch.ok());
  auto ctx = CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  CreateGameRequest req;
  // Deliberately not the method's own response type. Leaf has a required field "id", which zero
  // bytes cannot fill.
  reedrpc::test::p2::Leaf response;
  auto err = (*ch)->Invoke(ctx, kMethod, &req, &response, {});
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(err->status().has_value()) << err->text();
  EXPECT_EQ(err->status()->code(), 13u);
  EXPECT_EQ(err->status()->description(),
            "grpc: failed to unmarshal the received message: proto: required field "
            "\"reedrpc.test.p2.Leaf.id\" not set");
  // Now the request is the message without its "id", so the call fails while encoding. It runs on
  // the same channel, which must still be usable after the first failure, and under the same
  // 3-second deadline.
  reedrpc::test::p2::Leaf request;
  err = (*ch)->Invoke(ctx, kMethod, &request, &response, {});
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(err->status().has_value()) << err->text();
  EXPECT_EQ(err->status()->code(), 13u);
  EXPECT_EQ(err->status()->description(),
            "grpc: error while marshaling: proto: required field \"reedrpc.test.p2.Leaf.id\" not "
            "set");
  (void)(*ch)->Close();
}

// A call's own receive limit: a response message over it is refused as one
// over the default is, before its bytes are kept; one at the limit is taken.
TEST(UnaryCallTest, TheReceiveLimitIsTheCallsToSet) {
  // Seven bytes: key, length and the five characters of "pig-1". The limit applies to these and
  // not to the 5-byte prefix that Framed puts in front.
  const std::string body("\x0a\x05pig-1", 7);  // id "pig-1"
  // One below the message size and exactly at it, so an off-by-one in the comparison fails one of
  // the two rounds.
  for (size_t limit : {6u, 7u}) {
    SCOPED_TRACE(limit);
    // Refused, the stream is still open (no trailers came) and is reset.
    ScriptedPeer peer(Respond(kOk, PeerConnection::Framed(body),
                              limit == 7 ? std::optional<HeaderList>(kStatus0) : std::nullopt));
    auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
    ASSERT_TRUE(ch.ok());
    CreateGameRequest req;
    CreateGameResponse resp;
    const CallOption opts[] = {MaxReceiveMessageSize(limit)};
    auto err = (*ch)->Invoke(
        CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3)),
        kMethod, &req, &resp, opts);
    if (limit == 7) {
      EXPECT_FALSE(err.has_value()) << err->text();
      EXPECT_EQ(resp.id, "pig-1");
    } else {
      // Both parts are tested because an error may come without a status, as the plain "EOF" does;
      // the ternary keeps the failure text from reading an empty error.
      ASSERT_TRUE(err && err->status()) << (err ? err->text() : "no error");
      EXPECT_EQ(err->status()->code(), 8u);
      EXPECT_EQ(err->status()->description(), "grpc: received message larger than max (7 vs. 6)");
      EXPECT_TRUE(
          peer.WaitFor([](const RecordedFrame& f) { return IsRst(f, http2::ErrorCode::CANCEL); }));
    }
    (void)(*ch)->Close();
  }
}

TEST(UnaryCallTest, MessageRules) {
  // Flag 0, then the big-endian length 00 40 00 01, which is 4,194,304 + 1. No message bytes
  // follow it, so the refusal must come from the prefix alone; a client that waited for the body
  // would run into its deadline instead.
  std::string big_prefix("\0\x00\x40\x00\x01", 5);  // length 4,194,305
  // These responses carry no trailers, so the stream is still open when the message is refused and
  // the client has to reset it with CANCEL. The second argument of Framed is the flag byte: 1
  // needs a usable encoding, 2 is not a known format. In "undecodable" the field claims 5 bytes
  // and has 2. A second message is refused for being there, before it is decoded, so its broken
  // content does not change the error.
  RunCases({
      {"length above the limit", Respond(kOk, big_prefix, std::nullopt), 8,
       "grpc: received message larger than max (4194305 vs. 4194304)", http2::ErrorCode::CANCEL},
      {"compressed, no encoding", Respond(kOk, PeerConnection::Framed(kAbc, 1), std::nullopt), 13,
       "grpc: compressed flag set with identity or empty encoding", http2::ErrorCode::CANCEL},
      {"compressed, identity",
       Respond({{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-encoding", "identity"}},
               PeerConnection::Framed(kAbc, 1), std::nullopt),
       13, "grpc: compressed flag set with identity or empty encoding", http2::ErrorCode::CANCEL},
      {"compressed, gzip",
       Respond(
           {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-encoding", "gzip"}},
           PeerConnection::Framed(kAbc, 1), std::nullopt),
       13, "grpc: Decompressor is not installed for grpc-encoding \"gzip\"",
       http2::ErrorCode::CANCEL},
      {"flag 2", Respond(kOk, PeerConnection::Framed(kAbc, 2), std::nullopt), 13,
       "grpc: received unexpected payload format 2", http2::ErrorCode::CANCEL},
      {"undecodable",
       Respond(kOk,
               PeerConnection::Framed("\x0a\x05"
                                      "ab"),
               std::nullopt),
       13,
       "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format "
       "data",
       http2::ErrorCode::CANCEL},
      {"invalid UTF-8", Respond(kOk, PeerConnection::Framed("\x0a\x01\xff"), std::nullopt), 13,
       "grpc: failed to unmarshal the received message: string field contains invalid UTF-8",
       http2::ErrorCode::CANCEL},
      {"two messages",
       Respond(kOk, PeerConnection::Framed(kAbc) + PeerConnection::Framed(kAbc), std::nullopt), 13,
       "cardinality violation: expected <EOF> for non server-streaming RPCs, but received another "
       "message",
       http2::ErrorCode::CANCEL},
      {"a second message that would not decode",
       Respond(kOk, PeerConnection::Framed(kAbc) + PeerConnection::Framed("\xff"), std::nullopt),
       13,
       "cardinality violation: expected <EOF> for non server-streaming RPCs, but received another "
       "message",
       http2::ErrorCode::CANCEL},
  });
  // The same with trailers after it: whether the reset still goes out
  // depends on whether the trailers were read first, so only the status counts.
  ScriptedPeer peer(
      Respond(kOk, PeerConnection::Framed(kAbc) + PeerConnection::Framed("\xff"), kStatus0));
  // Called directly because RunCases insists either on a reset or on none, and here both are
  // allowed.
  Outcome o = CallPeer(peer);
  ASSERT_TRUE(o.error && o.error->status());
  EXPECT_EQ(o.error->status()->code(), 13u);
  EXPECT_EQ(o.error->status()->description(),
            "cardinality violation: expected <EOF> for non server-streaming RPCs, but received "
            "another message");
}

// "grpc-status" and "grpc-message" in response headers that do not end the
// stream count for nothing, even when malformed; the trailers give the status.
TEST(UnaryCallTest, GrpcStatusCountsOnlyInTheFrameThatEndsTheStream) {
  // One malformed value and one valid non-zero code; had either been read, the call would fail
  // instead of returning the message.
  for (std::string status : {"x", "5"}) {
    SCOPED_TRACE(status);
    ScriptedPeer peer(Respond({{":status", "200"},
                               {"content-type", "application/grpc"},
                               {"grpc-status", status},
                               {"grpc-message", "ignored"}},
                              PeerConnection::Framed(kAbc), kStatus0));
    Outcome o = CallPeer(peer);
    EXPECT_FALSE(o.error.has_value()) << o.error->text();
    EXPECT_EQ(o.response.id, "abc");
    EXPECT_EQ(CountType(peer.frames(), http2::FrameType::RST_STREAM), 0);
  }
}

// Exactly at the default limit of 4,194,304 bytes, one byte less than the length refused in
// MessageRules. It also far exceeds HTTP/2's default window of 65,535, so it arrives only if the
// client grants more room.
TEST(UnaryCallTest, LargestMessageIsAcceptedThroughFlowControl) {
  std::string id(4194304 - 5, 'x');  // field 1 of 4,194,299 bytes: key 0A, 3-byte length
  // The length is a varint, low 7 bits first: 123 + 127 * 128 + 127 * 16,384 + 1 * 2,097,152 =
  // 4,194,299. With the key and these four bytes the message comes to 4,194,304.
  std::string msg = "\x0a" + std::string("\xfb\xff\xff\x01", 4) + id;
  ASSERT_EQ(msg.size(), 4194304u);
  std::thread sender;
  // The handler needs the peer to wait on, but the peer is still being constructed when the lambda
  // is written. The pointer is set before the call that triggers the handler.
  ScriptedPeer* self = nullptr;
  // The handler only starts the sender and returns, because the sending has to pause for a frame
  // from the client. The sender uses msg, self and the connection by reference, so it must be
  // joined while they exist.
  ScriptedPeer peer([&](PeerConnection& c, const PeerRequest& r) {
    // Send what the initial window allows, then the rest once the client has
    // granted room for the whole message (its WINDOW_UPDATE on the stream).
    sender = std::thread([&c, &self, &msg, id = r.stream_id] {
      std::string framed = PeerConnection::Framed(msg);
      c.SendHeaders(id, PeerConnection::OkHeaders(), false);
      // 16,384 bytes fit in the default window and in one frame of the default maximum size. They
      // include the prefix, from which the client learns the full length.
      c.SendData(id, std::string_view(framed).substr(0, 16384), false);
      bool granted = self->WaitFor([&](const RecordedFrame& f) {
        // An update for the connection as a whole carries stream 0 and does not count; the room
        // must be granted on this stream.
        return f.type == static_cast<uint8_t>(http2::FrameType::WINDOW_UPDATE) && f.stream_id == id;
      });
      if (!granted) return;
      c.SendData(id, std::string_view(framed).substr(16384), false);
      c.SendTrailers(id, kStatus0);
    });
  });
  self = &peer;
  Outcome o = CallPeer(peer, std::chrono::milliseconds(20000));
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
  // std::thread ends the process. The thread is not joinable if the request never reached the
  // handler.
  if (sender.joinable()) sender.join();
  ASSERT_FALSE(o.error.has_value()) << o.error->text();
  EXPECT_EQ(o.response.GetId().size(), id.size());
}

// The peer answers with nothing but a reset, and its error code picks the status. The client must
// not reply with a reset of its own, which RunCases checks because no case sets peer_sees.
TEST(UnaryCallTest, PeerResets) {
  auto reset = [](http2::ErrorCode code) {
    return [code](PeerConnection& c, const PeerRequest& r) {
      std::string f;
      http2::AppendRstStream(f, r.stream_id, code);
      c.Send(f);
    };
  };
  // Builds the frame by hand, for codes that have no ErrorCode value.
  auto reset_raw = [](uint32_t code) {
    return [code](PeerConnection& c, const PeerRequest& r) {
      // Big-endian, as IsRst reads it: 0x42 becomes 00 00 00 42. The casts are needed because
      // braces do not allow a narrowing conversion to char.
      std::string payload = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                             static_cast<char>(code >> 8), static_cast<char>(code)};
      std::string f;
      http2::AppendFrame(f, 3, 0, r.stream_id, payload);
      c.Send(f);
    };
  };
  // The handler refuses whatever stream it gets, so in the REFUSED_STREAM case the second attempt
  // is refused as well and that error is what the caller receives.
  RunCases({
      {"CANCEL", reset(http2::ErrorCode::CANCEL), 1,
       "stream terminated by RST_STREAM with error code: CANCEL"},
      {"PROTOCOL_ERROR", reset(http2::ErrorCode::PROTOCOL_ERROR), 13,
       "stream terminated by RST_STREAM with error code: PROTOCOL_ERROR"},
      {"ENHANCE_YOUR_CALM", reset(http2::ErrorCode::ENHANCE_YOUR_CALM), 8,
       "stream terminated by RST_STREAM with error code: ENHANCE_YOUR_CALM"},
      {"INADEQUATE_SECURITY", reset(http2::ErrorCode::INADEQUATE_SECURITY), 7,
       "stream terminated by RST_STREAM with error code: INADEQUATE_SECURITY"},
      {"unknown code", reset_raw(0x42), 2,
       "stream terminated by RST_STREAM with error code: unknown error code 0x42"},
      {"REFUSED_STREAM twice", reset(http2::ErrorCode::REFUSED_STREAM), 14,
       "stream terminated by RST_STREAM with error code: REFUSED_STREAM"},
  });
}

// Refuses stream 1 (REFUSED_STREAM) and answers every later one.
void RefuseTheFirstStream(PeerConnection& c, const PeerRequest& r) {
  // Clients number their streams 1, 3, 5 and so on, starting again on a new connection. A retry on
  // another connection would be stream 1 and be refused again, so success shows that the same
  // connection was used.
  if (r.stream_id == 1) {
    std::string f;
    http2::AppendRstStream(f, 1, http2::ErrorCode::REFUSED_STREAM);
    c.Send(f);
  } else {
    c.SendResponse(r.stream_id, kAbc);
  }
}

TEST(UnaryCallTest, RefusedStreamIsSentOnceMoreOnANewStream) {
  ScriptedPeer peer(RefuseTheFirstStream);
  Outcome o = CallPeer(peer);
  ASSERT_FALSE(o.error.has_value()) << o.error->text();
  std::vector<uint32_t> streams;
  for (const auto& f : peer.frames()) {
    if (f.type == 1) streams.push_back(f.stream_id);
  }
  // Two attempts in this order: the refused stream and the next odd number.
  EXPECT_EQ(streams, (std::vector<uint32_t>{1, 3}));
}

TEST(UnaryCallTest, RefusedStreamIsSentAgainOnlyWithinTheReplayLimit) {
  // A CreateGameRequest framed: 5 + tag + 3-byte length + kind.
  const struct {
    // The framed request size, prefix included, on either side of the limit: 262,144 bytes are
    // still sent again, one more is not.
    size_t framed;
    bool retried;
  } kCases[] = {{262144, true}, {262145, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.framed);
    std::string first;  // windows wide enough for the whole request
    // INITIAL_WINDOW_SIZE widens only the stream windows. The connection has its own, 65,535 by
    // default, and can be raised only by a WINDOW_UPDATE on stream 0, so both are sent.
    std::pair<http2::SettingId, uint32_t> v[] = {{http2::SettingId::INITIAL_WINDOW_SIZE, 1 << 20}};
    http2::AppendSettings(first, v);
    http2::AppendWindowUpdate(first, 0, 1 << 20);
    ScriptedPeer::Options options;
    options.first_frame = first;
    ScriptedPeer peer(RefuseTheFirstStream, options);
    // The 9 bytes taken off are the prefix (5), the tag (1) and the length (3). For 262,144 the
    // kind has 262,135 characters, a length that does take three varint bytes.
    Outcome o = CallPeer(peer, std::chrono::milliseconds(3000), std::string(c.framed - 9, 'k'));
    std::vector<uint32_t> streams;
    size_t data = 0;
    for (const auto& f : peer.frames()) {
      if (f.type == 1) streams.push_back(f.stream_id);
      // Only stream 1 is summed, so the bytes of a second attempt do not count twice. The total
      // confirms that the request really had the intended size.
      if (f.type == 0 && f.stream_id == 1) data += f.payload.size();
    }
    EXPECT_EQ(data, c.framed);
    if (c.retried) {
      EXPECT_FALSE(o.error.has_value()) << o.error->text();
      EXPECT_EQ(streams, (std::vector<uint32_t>{1, 3}));
    } else {
      ASSERT_TRUE(o.error.has_value());
      // Without a second attempt the caller gets the first refusal, here in its full text form.
      EXPECT_EQ(o.error->text(),
                "rpc error: code = Unavailable desc = stream terminated by RST_STREAM with error "
                "code: REFUSED_STREAM");
      EXPECT_EQ(streams, (std::vector<uint32_t>{1}));
    }
  }
}

TEST(ResetStatusTest, ResetTableAndCancelAfterTheDeadline) {
  // Reset code, whether the deadline has passed, and the expected status code. The deadline
  // changes only CANCEL (8), from 1 to 4; with REFUSED_STREAM (7) it stays 14. Code 14 lies past
  // the last one HTTP/2 defines, 13, and gives 2.
  const struct {
    uint32_t code;
    bool deadline_passed;
    uint32_t want;
  } kCases[] = {
      {0, false, 13}, {1, false, 13},  {2, false, 13}, {3, false, 8},  {4, false, 13},
      {5, false, 13}, {6, false, 13},  {7, false, 14}, {8, false, 1},  {8, true, 4},
      {9, false, 13}, {10, false, 13}, {11, false, 8}, {12, false, 7}, {13, false, 13},
      {14, false, 2}, {7, true, 14},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    Status s = transport::ResetStatus(c.code, c.deadline_passed);
    EXPECT_EQ(s.code(), c.want);
    // The text names the reset code alone, so it is the same with and without a passed deadline.
    EXPECT_EQ(s.description(),
              "stream terminated by RST_STREAM with error code: " + http2::ErrorCodeName(c.code));
  }
}

TEST(UnaryCallTest, DeadlineAndCancellationWhileWaitingForTheResponse) {
  // A complete message does not finish the call: the status comes in the trailers, so the client
  // keeps waiting for them until the deadline ends the wait.
  ScriptedPeer peer([](PeerConnection& c, const PeerRequest& r) {
    c.SendHeaders(r.stream_id, PeerConnection::OkHeaders(), false);
    c.SendData(r.stream_id, PeerConnection::Framed(kAbc), false);  // and no trailers
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = CallPeer(peer, std::chrono::milliseconds(300));
  ASSERT_TRUE(o.error && o.error->status());
  EXPECT_EQ(o.error->status()->code(), 4u);
  EXPECT_EQ(o.error->status()->description(), "context deadline exceeded");
  // The bound is loose, ten times the 300 ms deadline; it shows that the deadline ended the call
  // without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsRst(f, http2::ErrorCode::CANCEL); }));

  ScriptedPeer silent([](PeerConnection&, const PeerRequest&) {});
  auto ch = channel::Channel::Open(silent.target(), channel::Security::kPlaintext);
  ASSERT_TRUE(ch.ok());
  // No deadline is set, so only the Cancel from the other thread can end this call. Call takes the
  // context by reference, and both threads work on the same object.
  CallContext ctx;
  std::thread canceller([&] {
    // Leaves time for the request to go out first. The reset expected below needs a stream that is
    // already open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  Outcome c = Call(**ch, ctx);
  // Before the assertions, which may return early and would then destroy a thread that has not
  // been joined.
  canceller.join();
  ASSERT_TRUE(c.error && c.error->status());
  EXPECT_EQ(c.error->status()->code(), 1u);
  EXPECT_EQ(c.error->status()->description(), "context canceled");
  EXPECT_TRUE(
      silent.WaitFor([](const RecordedFrame& f) { return IsRst(f, http2::ErrorCode::CANCEL); }));
  (void)(*ch)->Close();
}

TEST(UnaryCallTest, FailuresBeforeTheStreamOpens) {
  // HTTP/2 counts a header list as name plus value plus 32 bytes for each field. The eight request
  // fields take 256 bytes in overhead alone, well over the 100 this peer allows.
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, kAbc); },
      {{{http2::SettingId::MAX_HEADER_LIST_SIZE, 100}}, std::nullopt, false});
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  ASSERT_TRUE(ch.ok());
  Outcome big = Call(
      **ch, CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3)));
  ASSERT_TRUE(big.error && big.error->status());
  EXPECT_EQ(big.error->status()->code(), 13u);
  EXPECT_EQ(big.error->status()->description(),
            "header list size to send violates the maximum size (100 bytes) set by server");

  // The deadline is already a second in the past, and the result is the deadline error rather than
  // the header size error that the same request met above.
  Outcome late = Call(
      **ch, CallContext::WithDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  ASSERT_TRUE(late.error && late.error->status());
  EXPECT_EQ(late.error->status()->code(), 4u);
  EXPECT_EQ(late.error->status()->description(), "context deadline exceeded");
  (void)(*ch)->Close();
  // Neither call may have opened a stream, so the peer has recorded no HEADERS at all.
  EXPECT_EQ(CountType(peer.frames(), http2::FrameType::HEADERS), 0);
}

TEST(UnaryCallTest, UnencodableRequestSendsHeadersThenCancel) {
  ScriptedPeer peer([](PeerConnection&, const PeerRequest&) {});
  // FF cannot occur in UTF-8, so the string field fails to encode. By then the headers have been
  // sent, so the open stream has to be cancelled, and no DATA frame may follow.
  Outcome o = CallPeer(peer, std::chrono::milliseconds(3000), "\xff");
  ASSERT_TRUE(o.error && o.error->status());
  EXPECT_EQ(o.error->status()->code(), 13u);
  EXPECT_EQ(o.error->status()->description(),
            "grpc: error while marshaling: string field contains invalid UTF-8");
  EXPECT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsRst(f, http2::ErrorCode::CANCEL); }));
  auto frames = peer.frames();
  EXPECT_EQ(CountType(frames, http2::FrameType::HEADERS), 1);
  EXPECT_EQ(CountType(frames, http2::FrameType::DATA), 0);
}

TEST(UnaryCallTest, HeaderListAboveOurLimit) {
  // The one value has 16,777,216 bytes; its name and the other fields come on top of that.
  ScriptedPeer peer(Respond({{":status", "200"},
                             {"content-type", "application/grpc"},
                             {"x-huge", std::string(16777216, 'h')}},
                            "", kStatus0));
  // More time than the usual 3 seconds, so that the deadline does not end the call while the large
  // header block is still on its way.
  Outcome o = CallPeer(peer, std::chrono::milliseconds(20000));
  ASSERT_TRUE(o.error && o.error->status());
  EXPECT_EQ(o.error->status()->code(), 13u);
  EXPECT_EQ(o.error->status()->description(), "peer header list size exceeded limit");
  EXPECT_TRUE(peer.WaitFor(
      [](const RecordedFrame& f) { return IsRst(f, http2::ErrorCode::FRAME_SIZE_ERROR); }));
}

TEST(UnaryCallTest, PeerEndingFirstGetsResetNoError) {
  // A zero initial window holds our DATA back while the peer answers the
  // header list at once.
  ScriptedPeer::Options opts{
      {{http2::SettingId::INITIAL_WINDOW_SIZE, 0}}, std::nullopt, false, true};
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) {
        // The response ends the peer's side while the client's side is still open, its message
        // held back by the zero window. The call is decided by this status, so the client drops
        // its unsent message and closes the stream with NO_ERROR.
        c.SendHeaders(
            r.stream_id,
            {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "6"}}, true);
      },
      opts);
  Outcome o = CallPeer(peer);
  ASSERT_TRUE(o.error && o.error->status());
  EXPECT_EQ(o.error->status()->code(), 6u);
  EXPECT_TRUE(
      peer.WaitFor([](const RecordedFrame& f) { return IsRst(f, http2::ErrorCode::NO_ERROR); }));
  EXPECT_EQ(CountType(peer.frames(), http2::FrameType::DATA), 0);
}

TEST(UnaryCallTest, ConnectionLostAndDrainedWhileWaiting) {
  // The connection goes away after the request was received, with no reset and no GOAWAY to say
  // whether it was processed; the call fails with 14 and the peer is not asked again.
  ScriptedPeer lost([](PeerConnection& c, const PeerRequest&) { c.Close(); });
  Outcome o = CallPeer(lost);
  ASSERT_TRUE(o.error && o.error->status());
  EXPECT_EQ(o.error->status()->code(), 14u);
  EXPECT_EQ(o.error->status()->description(), "error reading from server: EOF");

  // GOAWAY below our stream: the call is sent again on a new connection.
  ScriptedPeer drained([](PeerConnection& c, const PeerRequest& r) {
    // The first connection answers with GOAWAY and last stream 0, which tells the client that its
    // stream 1 was not processed and may be sent again. The second connection answers normally.
    if (r.connection == 0) {
      std::string f;
      http2::AppendGoAway(f, 0, http2::ErrorCode::NO_ERROR, "");
      c.Send(f);
    } else {
      c.SendResponse(r.stream_id, kAbc);
    }
  });
  Outcome d = CallPeer(drained);
  ASSERT_FALSE(d.error.has_value()) << d.error->text();
  // Success alone would not show the path taken; two connections show that the call moved to a new
  // one.
  EXPECT_EQ(drained.connections(), 2);
}

TEST(UnaryCallTest, ConcurrentCallsGetTheirOwnStreamsAndResults) {
  ScriptedPeer peer([](PeerConnection& c, const PeerRequest& r) {
    // Echo the kind back as the id, so each call can check its own result.
    std::string kind = r.data.substr(7);
    c.SendResponse(r.stream_id, std::string("\x0a") + static_cast<char>(kind.size()) + kind);
  });
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  ASSERT_TRUE(ch.ok());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the
    // channel is shared by reference on purpose.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        std::string kind = "kind-" + std::to_string(i) + "-" + std::to_string(k);
        Outcome o = Call(
            **ch,
            CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            kind);
        // Threads only count their successes, and the total is checked once they have been joined.
        // Comparing the id with the call's own kind would reveal a response given to the wrong
        // call.
        if (!o.error && o.response.GetId() == kind) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  (void)(*ch)->Close();
  EXPECT_EQ(good.load(), kThreads * 10);
  std::set<uint32_t> ids;
  for (const auto& f : peer.frames()) {
    if (f.type == 1) {
      // insert reports false for a number already seen. Stream numbers restart on a new
      // connection, so 80 different ones for 80 calls mean one shared connection and no call sent
      // twice.
      EXPECT_TRUE(ids.insert(f.stream_id).second);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * 10));
}

}  // namespace
}  // namespace reedrpc::call
