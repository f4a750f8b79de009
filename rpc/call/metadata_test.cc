// Call metadata: what the service sees of the caller's entries, what is
// refused before anything is sent, and what the caller receives.
#include "rpc/call/metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/call/call_option.h"
#include "rpc/call/wire_values.h"
#include "rpc/channel/channel.h"
#include "rpc/http2/frame_encoder.h"
#include "testing/in_child.h"
#include "testing/scripted_peer.h"
#include "testing/test_util.h"

namespace reedrpc::call {
namespace {

using gamemanagerpb::CreateGameRequest;
using gamemanagerpb::CreateGameResponse;
using hpack::HeaderList;
using testing::PeerConnection;
using testing::PeerRequest;
using testing::ScriptedPeer;

constexpr std::string_view kMethod = "/reedparlor.v1.GameManager/CreateGame";

// Runs one CreateGame call on a fresh plaintext channel and closes the channel before returning
// the call's error. `options` is taken by value and stays alive for the whole of Invoke, which
// matters because a checked RequestEntry only views the caller's value.
std::optional<Error> CallWith(ScriptedPeer& peer, std::vector<CallOption> options) {
  auto ch = channel::Channel::Open(peer.target(), channel::Security::kPlaintext);
  EXPECT_TRUE(ch.ok());
  CreateGameRequest req;
  req.kind = "pig";
  CreateGameResponse resp;
  // The deadline bounds a stuck call to three seconds. It also puts a grpc-timeout field on the
  // request, which the field positions in the first test depend on.
  auto err = (*ch)->Invoke(
      CallContext::WithDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3)),
      kMethod, &req, &resp, options);
  (void)(*ch)->Close();
  return err;
}

// Finds the first HEADERS frame (type 1) the peer recorded; nullptr means no request was opened.
// The list is copied into a static, so the pointer stays valid after the frames are gone, but the
// next call that finds a frame overwrites what it points to.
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
                             WithMetadata("x-empty-bin", ""), WithMetadata("authorization", "2"),
                             WithMetadata("x-space-bin", " ")});
  ASSERT_FALSE(err.has_value()) << err->text();
  const HeaderList* h = RequestHeaders(peer);
  ASSERT_NE(h, nullptr);
  // Eight fields of the runtime's own, the last of them grpc-timeout at index 7, then the five
  // metadata entries. The static-method marker leaves the wire unchanged, so it adds no field.
  ASSERT_EQ(h->size(), 13u);
  EXPECT_EQ((*h)[7].name, "grpc-timeout");
  // Keys arrive lower-cased, and the two "authorization" entries stay separate and in order. The
  // bytes 00 FF 01 become "AP8B". A lone space would be refused as a plain value, but under a
  // "-bin" key it goes as "IA".
  const std::pair<const char*, const char*> kWant[] = {{"authorization", "Bearer t0k"},
                                                       {"x-trace-bin", "AP8B"},
                                                       {"x-empty-bin", ""},
                                                       {"authorization", "2"},
                                                       {"x-space-bin", "IA"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*h)[8 + i].name, kWant[i].first);
    EXPECT_EQ((*h)[8 + i].value, kWant[i].second);
  }
}

TEST(MetadataTest, UnsendableEntriesFailTheCallBeforeAnythingIsSent) {
  // The reasons quote the key after lower-casing, hence "content-type". ":path" fails on its
  // colon, before the reserved names are looked at, and the tab in "x-tab" fails as unprintable
  // before the whitespace check. Both oversized values count for exactly 16,777,216 bytes by
  // themselves, so the key and the 32 bytes per field take them over; "x-big-BIN" gets there only
  // if "-bin" is matched in any case and the value is counted as base64, 12,582,912 / 3 * 4.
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
      {"x-tab", "v\t", "metadata value of \"x-tab\" has a byte outside printable ASCII"},
      {"x-pad", " v", "metadata value of \"x-pad\" has whitespace at its start or end"},
      {"x-pad", "v ", "metadata value of \"x-pad\" has whitespace at its start or end"},
      {"x-big", std::string(16777216, 'v'),
       "metadata makes the header list larger than 16777216 bytes"},
      // 12 MiB of bytes are 16 MiB of base64.
      {"x-big-BIN", std::string(12582912, 'v'),
       "metadata makes the header list larger than 16777216 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    ScriptedPeer peer(
        [](PeerConnection& conn, const PeerRequest& r) { conn.SendResponse(r.stream_id, ""); });
    // The sendable entry comes first, so a call that sent entries as it checked them would show up
    // at the peer.
    auto err = CallWith(peer, {WithMetadata("x-fine", "ok"), WithMetadata(c.key, c.value)});
    ASSERT_TRUE(err.has_value());
    ASSERT_TRUE(err->status().has_value());
    EXPECT_EQ(err->status()->code(), static_cast<uint32_t>(Code::kInvalidArgument));
    EXPECT_EQ(err->status()->description(), c.reason);
    EXPECT_EQ(RequestHeaders(peer), nullptr);  // no stream was opened
  }
}

TEST(MetadataTest, TheCallerReceivesHeadersAndTrailersOnSuccessAndFailure) {
  // Only three of these reach the caller: the pseudo-header, "content-type" and "grpc-encoding"
  // are left out. Both "x-initial" entries are kept in order, and "AP8" is decoded to the bytes 00
  // FF.
  const HeaderList kHeaders = {{":status", "200"},    {"content-type", "application/grpc"},
                               {"x-initial", "one"},  {"grpc-encoding", "identity"},
                               {"x-blob-bin", "AP8"}, {"x-initial", "two"}};
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed call" : "successful call");
    ScriptedPeer peer([&](PeerConnection& c, const PeerRequest& r) {
      c.SendHeaders(r.stream_id, kHeaders, false);
      // Five zero bytes are a whole framed message: flag 0, length 0, no body. The failed call
      // gets no message at all, only trailers with status 5.
      if (!fail) c.SendData(r.stream_id, std::string(5, '\0'), false);
      // The binary trailer is padded base64, unlike what the client sends, and must decode all the
      // same.
      c.SendTrailers(r.stream_id, {{"grpc-status", fail ? "5" : "0"},
                                   {"grpc-message", "gone"},
                                   {"x-trailing-bin", "cGFkZGVkIQ=="},
                                   {"x-count", "3"}});
    });
    ResponseMetadata got;
    // Put in beforehand to show that the call empties the caller's struct before filling it.
    got.headers.push_back({"stale", "entry"});
    auto err = CallWith(peer, {ReceiveMetadata(&got)});
    EXPECT_EQ(err.has_value(), fail);
    const Metadata kWantHeaders = {
        {"x-initial", "one"}, {"x-blob-bin", std::string("\0\xff", 2)}, {"x-initial", "two"}};
    const Metadata kWantTrailers = {{"x-trailing-bin", "padded!"}, {"x-count", "3"}};
    EXPECT_EQ(got.headers, kWantHeaders);
    EXPECT_EQ(got.trailers, kWantTrailers);
    ASSERT_NE(FindMetadata(got.headers, "x-initial"), nullptr);
    // With two entries under the key, the lookup gives the first.
    EXPECT_EQ(*FindMetadata(got.headers, "x-initial"), "one");
    EXPECT_EQ(FindMetadata(got.trailers, "grpc-message"), nullptr);
  }
}

// The single header block also ends the stream, so its fields count as trailers and `headers`
// stays empty.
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
  // One, two and three bytes give two, three and four characters, covering each remainder. The
  // last case needs both '/' and '+', which pins the standard alphabet rather than the URL-safe
  // one.
  const std::pair<std::string, std::string> kCases[] = {{"", ""},
                                                        {"f", "Zg"},
                                                        {"fo", "Zm8"},
                                                        {"foo", "Zm9v"},
                                                        {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : kCases) {
    EXPECT_EQ(EncodeBinaryHeader(bytes), text);
    auto back = DecodeBinaryHeader(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), bytes);
  }
}

using reedrpc::testing::InChild;
using reedrpc::testing::kSanitized;

constexpr size_t kFloodFields = 500000;
// One byte of name, none of value and 32 per field: 16,500,000 in all. That is under the
// 16,777,216 the client accepts and leaves room for the few fields in `head`.
constexpr size_t kFloodListSize = kFloodFields * 33;  // as HTTP/2 counts "x" with no value

// HEADERS and CONTINUATION frames of a block: `head`, then kFloodFields
// fields "x" with no value, the first added to the dynamic table and each
// other one byte naming it.
std::string FloodFrames(uint32_t stream, std::string head, bool end_stream) {
  // 0x40 adds a literal field to the dynamic table: name length 1, "x", value length 0. The newest
  // dynamic entry has index 62, right after the 61 static ones, so 0xbe (0x80 | 62) repeats it in
  // one byte. The length 4 is explicit because the literal holds a zero byte.
  head += std::string("\x40\x01x\x00", 4);
  head.append(kFloodFields - 1, '\xbe');
  std::string frames;
  http2::AppendHeaders(frames, stream, head, end_stream);
  return frames;
}

struct FloodOutcome {
  bool ok = false;
  size_t headers = 0, trailers = 0;
  bool truncated = false;
  long peak_growth = 0;  // bytes of resident memory above what the child held before
};

// A successful call whose headers and trailers each carry the flood.
FloodOutcome FloodedCall(std::optional<size_t> max_entries) {
  // Both blocks name stream 1, so the call must be the first on its connection. The literals are
  // split after a length byte because the 'a' or '0' that follows would be read as part of the hex
  // escape. The second starts with a zero byte, so its length is given: 1 + 1 + 11 + 1 + 1 = 15.
  auto frames = [] {
    // :status 200 from the static table; content-type with its name from there.
    return std::pair(FloodFrames(1,
                                 "\x88\x0f\x10\x10"
                                 "application/grpc",
                                 false),
                     FloodFrames(1,
                                 std::string("\x00\x0bgrpc-status\x01"
                                             "0",
                                             15),
                                 true));
  };
  return InChild<FloodOutcome>(frames, [&](const auto& blocks) {
    ScriptedPeer peer([&](PeerConnection& c, const PeerRequest& r) {
      c.Send(blocks.first);
      c.SendData(r.stream_id, PeerConnection::Framed(""), false);
      c.Send(blocks.second);
    });
    FloodOutcome o;
    ResponseMetadata got;
    std::vector<CallOption> options;
    // Without the option nothing writes to `got`, so the outcome reports no entries and no
    // truncation.
    if (max_entries) options.push_back(ReceiveMetadata(&got, *max_entries));
    o.ok = !CallWith(peer, options).has_value();
    o.headers = got.headers.size();
    o.trailers = got.trailers.size();
    o.truncated = got.truncated;
    return o;
  });
}

// Each of the two blocks is within the list limit as HTTP/2 counts it; what
// the call holds of them stays within a small multiple of that count, and of
// the entries it keeps only as many as its caller allows.
TEST(MetadataTest, AFloodOfTinyFieldsCostsLittleMoreThanItCountsFor) {
  // The bound covers headers and trailers together. At 1,024 the headers use it up and no trailer
  // is kept; at 500,010 all 500,000 headers fit and ten places remain for trailers. Both drop some
  // fields, so both report truncation.
  const struct {
    const char* what;
    std::optional<size_t> max_entries;  // nullopt: no ReceiveMetadata
    size_t headers, trailers;
    bool truncated;
  } kCases[] = {
      {"without ReceiveMetadata", std::nullopt, 0, 0, false},
      {"the default bound", kDefaultMaxReceivedMetadata, kDefaultMaxReceivedMetadata, 0, true},
      {"a bound raised past the headers", kFloodFields + 10, kFloodFields, 10, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FloodOutcome o = FloodedCall(c.max_entries);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.headers, c.headers);
    EXPECT_EQ(o.trailers, c.trailers);
    EXPECT_EQ(o.truncated, c.truncated);
    if (kSanitized) continue;
    // The transport's list of one block at a time (64 bytes a field), and
    // the kept entries: 64 bytes each, and the heap grown under them in
    // steps about as much again.
    long limit = static_cast<long>(3 * kFloodListSize + 128 * (c.headers + c.trailers));
    // Growth of zero would mean nothing was measured. The limit comes to 49,500,000 bytes with no
    // entries kept, 49,631,072 with the default bound and 113,501,280 with the raised one.
    EXPECT_GT(o.peak_growth, 0);
    EXPECT_LT(o.peak_growth, limit) << o.peak_growth;
  }
}

// The description sits in a fixed array, so the struct owns no heap memory; snprintf cuts a longer
// text to 127 characters and ends it.
struct Refusal {
  uint32_t code = 0;
  char description[128] = {};
  long peak_growth = 0;
};

// Against a peer that takes 16 KiB of header list, metadata counted as sent
// is refused before anything of it is copied: the call adds little to the
// memory the caller's value takes.
TEST(MetadataTest, MetadataOverThePeersLimitIsRefusedBeforeItIsCopied) {
  constexpr size_t kBig = 16000000;  // within what any peer could be sent, 16 MiB
  // The second value, 12,000,000 bytes, also counts for 16,000,000 as base64. The third counts for
  // 16,000, or 16,056 with its name and the 32 per field, and the runtime's own fields take the
  // list past 16,384; counted raw, at 12,056, it would fit.
  const struct {
    const char* key;
    size_t bytes;
  } kCases[] = {{"x-big", kBig}, {"x-big-bin", kBig / 4 * 3}, {"x-fits-unless-base64-bin", 12000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    auto value = [&] { return std::string(c.bytes, 'v'); };
    Refusal o = InChild<Refusal>(value, [&](std::string& v) {
      ScriptedPeer peer(
          [](PeerConnection& conn, const PeerRequest& r) { conn.SendResponse(r.stream_id, ""); },
          {.settings = {{http2::SettingId::MAX_HEADER_LIST_SIZE, 16384}}});
      Refusal r;
      std::vector<CallOption> options;  // not from a list, which would copy the value
      // The value is moved at each step, into the option, the vector and then CallWith's
      // parameter, so the test itself adds no second copy to the measured memory.
      options.push_back(WithMetadata(c.key, std::move(v)));
      auto err = CallWith(peer, std::move(options));
      // If the call succeeds or its error has no status, the code stays 0 and the text empty, and
      // the checks below fail.
      if (err && err->status()) {
        r.code = err->status()->code();
        std::snprintf(r.description, sizeof r.description, "%s",
                      err->status()->description().c_str());
      }
      return r;
    });
    // Exceeding the peer's announced limit gives Internal, while exceeding the client's own 16 MiB
    // limit gives InvalidArgument, as in the test of unsendable entries.
    EXPECT_EQ(o.code, static_cast<uint32_t>(Code::kInternal));
    EXPECT_STREQ(o.description,
                 "header list size to send violates the maximum size (16384 bytes) set by server");
    if (kSanitized) continue;
    // The limits are 8,000,000, 6,000,000 and, for the small value, 4 MiB. One extra copy of
    // either large value, raw or as base64, would go over its limit.
    EXPECT_LT(o.peak_growth, static_cast<long>(std::max<size_t>(c.bytes / 2, 4 << 20)))
        << o.peak_growth;
  }
}

}  // namespace
}  // namespace reedrpc::call
