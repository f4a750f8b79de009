// Call metadata: what the service sees of the caller's entries, what is
// refused before anything is sent, and what the caller receives.
#include "rpc/call/metadata.h"

#include <gtest/gtest.h>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/call/call_option.h"
#include "rpc/call/wire_values.h"
#include "rpc/channel/channel.h"
#include "testing/scripted_peer.h"

namespace reedrpc::call {
namespace {

using gamemanagerpb::CreateGameRequest;
using gamemanagerpb::CreateGameResponse;
using hpack::HeaderList;
using testing::PeerConnection;
using testing::PeerRequest;
using testing::ScriptedPeer;

constexpr std::string_view kMethod = "/reedparlor.v1.GameManager/CreateGame";

std::optional<Error> CallWith(ScriptedPeer& peer, std::vector<CallOption> options) {
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  EXPECT_TRUE(ch.ok());
  CreateGameRequest req;
  req.kind = "pig";
  CreateGameResponse resp;
  auto err = (*ch)->Invoke(
      CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3)),
      kMethod, &req, &resp, options);
  (void)(*ch)->Close();
  return err;
}

const HeaderList* RequestHeaders(ScriptedPeer& peer) {
  static HeaderList kept;
  for (const auto& f : peer.frames()) {
    if (f.type == 1) {
      kept = f.headers;
      return &kept;
    }
  }
  return nullptr;
}

TEST(MetadataTest, EntriesFollowTheFixedFieldsInTheirOrder) {
  ScriptedPeer peer(
      [](PeerConnection& c, const PeerRequest& r) { c.SendResponse(r.stream_id, ""); });
  auto err = CallWith(peer, {StaticMethodOption(), WithMetadata("Authorization", "Bearer t0k"),
                             WithMetadata("x-trace-bin", std::string("\0\xff\x01", 3)),
                             WithMetadata("x-empty-bin", ""), WithMetadata("authorization", "2")});
  ASSERT_FALSE(err.has_value()) << err->text();
  const HeaderList* h = RequestHeaders(peer);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->size(), 12u);
  EXPECT_EQ((*h)[7].name, "grpc-timeout");
  const std::pair<const char*, const char*> kWant[] = {{"authorization", "Bearer t0k"},
                                                       {"x-trace-bin", "AP8B"},
                                                       {"x-empty-bin", ""},
                                                       {"authorization", "2"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*h)[8 + i].name, kWant[i].first);
    EXPECT_EQ((*h)[8 + i].value, kWant[i].second);
  }
}

TEST(MetadataTest, UnsendableEntriesFailTheCallBeforeAnythingIsSent) {
  const struct {
    const char* key;
    std::string value;
    const char* reason;
  } kCases[] = {
      {"", "v", "metadata key is empty"},
      {":path", "/x", "metadata key \":path\" has a character other than 0-9, a-z, '-', '_', '.'"},
      {"a b", "v", "metadata key \"a b\" has a character other than 0-9, a-z, '-', '_', '.'"},
      {"te", "trailers", "metadata key \"te\" is reserved"},
      {"Content-Type", "text/plain", "metadata key \"content-type\" is reserved"},
      {"user-agent", "me", "metadata key \"user-agent\" is reserved"},
      {"grpc-timeout", "1S", "metadata key \"grpc-timeout\" is reserved"},
      {"grpc-status-details-bin", "", "metadata key \"grpc-status-details-bin\" is reserved"},
      {"connection", "close", "metadata key \"connection\" is reserved"},
      {"x-line", "a\r\nb", "metadata value of \"x-line\" has a byte outside printable ASCII"},
      {"x-utf8", "caf\xc3\xa9", "metadata value of \"x-utf8\" has a byte outside printable ASCII"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    ScriptedPeer peer(
        [](PeerConnection& conn, const PeerRequest& r) { conn.SendResponse(r.stream_id, ""); });
    auto err = CallWith(peer, {WithMetadata("x-fine", "ok"), WithMetadata(c.key, c.value)});
    ASSERT_TRUE(err.has_value());
    ASSERT_TRUE(err->status().has_value());
    EXPECT_EQ(err->status()->code(), static_cast<uint32_t>(Code::kInvalidArgument));
    EXPECT_EQ(err->status()->description(), c.reason);
    EXPECT_EQ(RequestHeaders(peer), nullptr);  // no stream was opened
  }
}

TEST(MetadataTest, TheCallerReceivesHeadersAndTrailersOnSuccessAndFailure) {
  const HeaderList kHeaders = {{":status", "200"},    {"content-type", "application/grpc"},
                               {"x-initial", "one"},  {"grpc-encoding", "identity"},
                               {"x-blob-bin", "AP8"}, {"x-initial", "two"}};
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed call" : "successful call");
    ScriptedPeer peer([&](PeerConnection& c, const PeerRequest& r) {
      c.SendHeaders(r.stream_id, kHeaders, false);
      if (!fail) c.SendData(r.stream_id, std::string(5, '\0'), false);
      c.SendTrailers(r.stream_id, {{"grpc-status", fail ? "5" : "0"},
                                   {"grpc-message", "gone"},
                                   {"x-trailing-bin", "cGFkZGVkIQ=="},
                                   {"x-count", "3"}});
    });
    ResponseMetadata got;
    got.headers.push_back({"stale", "entry"});
    auto err = CallWith(peer, {ReceiveMetadata(&got)});
    EXPECT_EQ(err.has_value(), fail);
    const Metadata kWantHeaders = {
        {"x-initial", "one"}, {"x-blob-bin", std::string("\0\xff", 2)}, {"x-initial", "two"}};
    const Metadata kWantTrailers = {{"x-trailing-bin", "padded!"}, {"x-count", "3"}};
    EXPECT_EQ(got.headers, kWantHeaders);
    EXPECT_EQ(got.trailers, kWantTrailers);
    ASSERT_NE(FindMetadata(got.headers, "x-initial"), nullptr);
    EXPECT_EQ(*FindMetadata(got.headers, "x-initial"), "one");
    EXPECT_EQ(FindMetadata(got.trailers, "grpc-message"), nullptr);
  }
}

TEST(MetadataTest, AResponseOfTrailersAloneHasNoHeaders) {
  ScriptedPeer peer([](PeerConnection& c, const PeerRequest& r) {
    c.SendHeaders(r.stream_id,
                  {{":status", "200"},
                   {"content-type", "application/grpc"},
                   {"grpc-status", "12"},
                   {"x-why", "not here"}},
                  true);
  });
  ResponseMetadata got;
  auto err = CallWith(peer, {ReceiveMetadata(&got)});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(got.headers.empty());
  EXPECT_EQ(got.trailers, (Metadata{{"x-why", "not here"}}));
}

TEST(MetadataTest, BinaryValuesTravelAsUnpaddedBase64) {
  const std::pair<std::string, std::string> kCases[] = {{"", ""},
                                                        {"f", "Zg"},
                                                        {"fo", "Zm8"},
                                                        {"foo", "Zm9v"},
                                                        {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : kCases) {
    EXPECT_EQ(EncodeBinaryHeader(bytes), text);
    auto back = DecodeBinaryHeader(text);
    ASSERT_EQ(back.index(), 0u);
    EXPECT_EQ(std::get<0>(back), bytes);
  }
}

}  // namespace
}  // namespace reedrpc::call
