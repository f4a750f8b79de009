#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "rpc/base/byte_reader.h"
#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "rpc/hpack/huffman.h"
#include "rpc/hpack/tables.h"
#include "testing/test_util.h"

namespace reedrpc::hpack {
namespace {

using reedrpc::testing::Hex;
using reedrpc::testing::Unhex;

constexpr size_t kNoLimit = 16777216;

HeaderList Decode(HpackDecoder& d, std::string_view hex, DecodeResult want = DecodeResult::kOk) {
  std::string block = Unhex(hex);
  HeaderList out;
  EXPECT_EQ(d.Decode(AsBytes(block), kNoLimit, out), want) << hex;
  return out;
}

// RFC 7541 C.4: three requests with Huffman coding sharing one table.
TEST(HpackDecoderTest, Rfc7541RequestExamplesWithHuffman) {
  HpackDecoder d;
  EXPECT_EQ(Decode(d, "828684418cf1e3c2e5f23a6ba0ab90f4ff"),
            (HeaderList{{":method", "GET"},
                        {":scheme", "http"},
                        {":path", "/"},
                        {":authority", "www.example.com"}}));
  EXPECT_EQ(d.table().size(), 57u);
  EXPECT_EQ(Decode(d, "828684be5886a8eb10649cbf"), (HeaderList{{":method", "GET"},
                                                               {":scheme", "http"},
                                                               {":path", "/"},
                                                               {":authority", "www.example.com"},
                                                               {"cache-control", "no-cache"}}));
  EXPECT_EQ(Decode(d, "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"),
            (HeaderList{{":method", "GET"},
                        {":scheme", "https"},
                        {":path", "/index.html"},
                        {":authority", "www.example.com"},
                        {"custom-key", "custom-value"}}));
  EXPECT_EQ(d.table().size(), 164u);
}

// RFC 7541 C.6: responses with a 256-byte table, so entries are evicted.
TEST(HpackDecoderTest, Rfc7541ResponseExamplesEvict) {
  HpackDecoder d(4096);
  Decode(d, "3fe101");  // size update to 256 first (the RFC example assumes it)
  auto first = Decode(d,
                      "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e91"
                      "9d29ad171863c78f0b97c8e9ae82ae43d3");
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3], (HeaderField{"location", "https://www.example.com"}));
  EXPECT_EQ(d.table().size(), 222u);
  auto second = Decode(d, "4883640effc1c0bf");
  EXPECT_EQ(second[0], (HeaderField{":status", "307"}));
  // (:status, 307) went in and the oldest entry (cache-control) went out.
  EXPECT_EQ(d.table().Get(1), (HeaderField{":status", "307"}));
  EXPECT_EQ(d.table().count(), 4u);
  EXPECT_EQ(d.table().size(), 222u);
}

TEST(HpackDecoderTest, MalformedBlocksAreCompressionErrors) {
  const struct {
    const char* what;
    const char* hex;
  } kCases[] = {
      {"index 0", "80"},
      {"index past both tables", "be"},
      {"literal name index past tables", "7f0000"},
      {"integer overflow", "ffffffffffff7f"},
      {"integer truncated", "ff80"},
      {"string beyond the block", "400561"},
      {"name string truncated", "4085"},
      {"huffman padding of 8 bits", "4081ff0161"},
      {"huffman padding not all ones",
       "408118"
       "0161"},
      {"EOS inside a string", "4084fffffffc0161"},
      {"size update after a field", "8220"},
      {"size update above our limit", "3fe21f"},
      {"literal without value", "4001610a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HpackDecoder d;
    Decode(d, c.hex, DecodeResult::kCompressionError);
  }
}

TEST(HpackDecoderTest, SizeUpdateAtStartAndEveryRepresentation) {
  HpackDecoder d;
  // size update to 0 then 4096; literal without indexing (new name), never
  // indexed (indexed name 4 = :path), incremental (new name), indexed dyn 62.
  auto list = Decode(d,
                     "20"
                     "3fe11f"
                     "000161"
                     "0162"
                     "1403"
                     "2f7878"
                     "400163"
                     "0164"
                     "be");
  EXPECT_EQ(list, (HeaderList{{"a", "b"}, {":path", "/xx"}, {"c", "d"}, {"c", "d"}}));
  EXPECT_EQ(d.table().count(), 1u);
}

TEST(HpackDecoderTest, ListSizeCountedWhileDecodingButTableKeptInStep) {
  HpackDecoder d;
  // 40 01 61 01 62 adds (a, b): 34 bytes counted. A limit of 40 admits one.
  std::string block = Unhex(
      "4001610162"
      "4001630164");
  HeaderList out;
  EXPECT_EQ(d.Decode(AsBytes(block), 40, out), DecodeResult::kListTooLarge);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.table().count(), 2u);  // both entries still added
  std::string next = Unhex("be");    // index 62 = newest = (c, d)
  EXPECT_EQ(d.Decode(AsBytes(next), kNoLimit, out), DecodeResult::kOk);
  EXPECT_EQ(out, (HeaderList{{"c", "d"}}));
  EXPECT_EQ(d.Decode(AsBytes(next), 34, out), DecodeResult::kOk);  // exactly at the limit
}

// An HPACK integer with an N-bit prefix, the prefix byte carrying `high`.
std::string Integer(uint8_t high, int prefix_bits, uint64_t v) {
  std::string out;
  uint64_t max = (1u << prefix_bits) - 1;
  if (v < max) return std::string(1, static_cast<char>(high | v));
  out.push_back(static_cast<char>(high | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Str(std::string_view text, bool huffman) {
  std::string bytes(text);
  if (huffman) {
    bytes.clear();
    HuffmanEncode(text, bytes);
  }
  return Integer(huffman ? 0x80 : 0, 7, bytes.size()) + bytes;
}

// A literal with a new name: 0x40 incremental indexing, 0x00 without.
std::string Literal(uint8_t kind, std::string_view name, std::string_view value,
                    bool huffman = false) {
  return std::string(1, static_cast<char>(kind)) + Str(name, huffman) + Str(value, huffman);
}

struct Outcome {
  DecodeResult result;
  HeaderList list;
  HeaderList table;  // the dynamic table afterwards, newest first
};

Outcome Table(HpackDecoder& d, DecodeResult r, HeaderList list) {
  Outcome o{r, std::move(list), {}};
  for (size_t i = 1; i <= d.table().count(); ++i) o.table.push_back(d.table().Get(i));
  return o;
}

// Decodes `blocks` in order on one decoder, each block cut into pieces at
// the given sizes (0: whole), and gives the outcome of the last one.
Outcome DecodeInPieces(const std::vector<std::string>& blocks, size_t limit, size_t piece) {
  HpackDecoder d;
  DecodeResult r = DecodeResult::kOk;
  HeaderList out;
  for (const std::string& block : blocks) {
    d.Begin(limit);
    r = DecodeResult::kOk;
    std::span<const uint8_t> rest = AsBytes(block);
    while (!rest.empty() && r == DecodeResult::kOk) {
      size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
      r = d.Feed(rest.first(n));
      rest = rest.subspan(n);
    }
    if (r == DecodeResult::kOk) r = d.Finish(out);
  }
  return Table(d, r, out);
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.list == b.list && a.table == b.table;
}

TEST(HpackDecoderTest, FragmentsSplitAnywhereDecodeAsTheWholeBlock) {
  const std::string big(5000, 'x');  // larger than the whole table
  const struct {
    const char* label;
    std::vector<std::string> blocks;
    size_t limit;
  } kCases[] = {
      {"RFC 7541 C.4",
       {Unhex("828684418cf1e3c2e5f23a6ba0ab90f4ff"), Unhex("828684be5886a8eb10649cbf")},
       kNoLimit},
      {"literals, raw and Huffman, long lengths",
       {Literal(0x40, "x-a", std::string(300, 'a')) + Literal(0x00, "x-b", "bbb", true) +
        Literal(0x40, "x-c", std::string(200, 'c'), true) + Unhex("bebf")},
       kNoLimit},
      {"size update then fields",
       {Unhex("3fe101") + Literal(0x40, "k", "v") + Unhex("be")},
       kNoLimit},
      {"over the limit: small entries still enter the table",
       {Literal(0x40, "a", "b") + Literal(0x40, "c", std::string(100, 'd')), Unhex("bebf")},
       40},
      {"over the limit: an entry larger than the table empties it",
       {Literal(0x40, "a", "b"), Literal(0x40, "x-big", big, true) + Unhex("be")},
       1000},
      {"a name larger than the table, over the limit", {Literal(0x40, big, "v")}, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Outcome whole = DecodeInPieces(c.blocks, c.limit, 0);
    for (size_t piece : {1, 2, 3, 7, 64, 1000}) {
      SCOPED_TRACE(piece);
      EXPECT_TRUE(DecodeInPieces(c.blocks, c.limit, piece) == whole);
    }
  }
  // The expected outcomes themselves.
  auto small = DecodeInPieces(kCases[3].blocks, 40, 1);
  EXPECT_EQ(small.result, DecodeResult::kListTooLarge);  // "be bf" = 170 bytes > 40
  EXPECT_EQ(small.table.size(), 2u);
  auto emptied = DecodeInPieces(kCases[4].blocks, 1000, 1);
  EXPECT_EQ(emptied.result, DecodeResult::kCompressionError);  // index 62: the table is empty
  EXPECT_TRUE(emptied.table.empty());
  auto named = DecodeInPieces(kCases[5].blocks, 100, 1);
  EXPECT_EQ(named.result, DecodeResult::kListTooLarge);
  EXPECT_TRUE(named.table.empty());
}

TEST(HpackDecoderTest, ErrorsInsideFragmentsAndBlocksThatEndInsideAField) {
  const char* kCases[] = {
      "41",              // literal cut after its first byte
      "4003616263",      // value length missing
      "400361626303",    // value cut short
      "ff",              // index integer cut short
      "7fffffffff0f01",  // integer too large
      "80",              // index 0
      "be",              // index past the table
      "8220",            // size update after a field
      "3fe21f",          // size update above 4,096
      "408161",          // a Huffman name whose padding is not all ones
  };
  for (const char* hex : kCases) {
    SCOPED_TRACE(hex);
    std::string block = Unhex(hex);
    HpackDecoder whole;
    HeaderList out;
    EXPECT_EQ(whole.Decode(AsBytes(block), kNoLimit, out), DecodeResult::kCompressionError);
    EXPECT_EQ(DecodeInPieces({block}, kNoLimit, 1).result, DecodeResult::kCompressionError);
  }
}

TEST(HpackDecoderTest, ReferenceBombPastTheLimitCopiesNothing) {
  // A 4,000-byte entry, then 16 MiB of one-byte references to it: 64 GB of
  // fields if each were copied. Past the limit only sizes are counted.
  HpackDecoder d;
  std::string entry = Literal(0x40, "x-bomb", std::string(4000, 'b'));
  std::string refs(16 * 1024 * 1024, static_cast<char>(0xbe));
  d.Begin(kNoLimit);
  ASSERT_EQ(d.Feed(AsBytes(entry)), DecodeResult::kOk);
  for (size_t at = 0; at < refs.size(); at += 16384) {
    ASSERT_EQ(d.Feed(AsBytes(refs).subspan(at, 16384)), DecodeResult::kOk);
  }
  HeaderList out;
  EXPECT_EQ(d.Finish(out), DecodeResult::kListTooLarge);
  EXPECT_TRUE(out.empty());
  // The connection's decoder goes on in step.
  std::string next = Unhex("be");
  EXPECT_EQ(d.Decode(AsBytes(next), kNoLimit, out), DecodeResult::kOk);
  EXPECT_EQ(out, (HeaderList{{"x-bomb", std::string(4000, 'b')}}));
}

TEST(HuffmanTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& s :
       {all, std::string("www.example.com"), std::string(""), std::string("application/grpc")}) {
    std::string enc;
    HuffmanEncode(s, enc);
    EXPECT_EQ(enc.size(), HuffmanEncodedLength(s));
    std::string dec;
    ASSERT_TRUE(HuffmanDecode(AsBytes(enc), dec));
    EXPECT_EQ(dec, s);
  }
  std::string enc;
  HuffmanEncode("www.example.com", enc);
  EXPECT_EQ(Hex(enc), "f1e3c2e5f23a6ba0ab90f4ff");
}

TEST(HpackEncoderTest, IndexesRepeatsAndSkipsIndexingWhenAsked) {
  HpackEncoder enc;
  HpackDecoder dec;
  EncodeField fields[] = {{":method", "POST"}, {":path", "/svc/M"}, {"grpc-timeout", "5S", false}};
  std::string first, second;
  enc.Encode(fields, first);
  enc.Encode(fields, second);
  EXPECT_LT(second.size(), first.size());
  HeaderList out;
  for (const std::string& block : {first, second}) {
    ASSERT_EQ(dec.Decode(AsBytes(block), kNoLimit, out), DecodeResult::kOk);
    EXPECT_EQ(out, (HeaderList{{":method", "POST"}, {":path", "/svc/M"}, {"grpc-timeout", "5S"}}));
  }
  EXPECT_EQ(dec.table().count(), 1u);                // only :path was added
  EXPECT_EQ(static_cast<uint8_t>(second[0]), 0x83);  // :method POST is static index 3
}

TEST(HpackEncoderTest, PeerTableSizeChangeIsAnnounced) {
  HpackEncoder enc;
  HpackDecoder dec;
  HeaderList fields = {{"x-long", std::string(100, 'v')}};
  std::string block;
  enc.Encode(fields, block);
  enc.SetPeerTableSize(0);
  enc.SetPeerTableSize(64);
  std::string next;
  enc.Encode(fields, next);
  EXPECT_EQ(static_cast<uint8_t>(next[0]), 0x20);  // size update to 0 first
  HeaderList out;
  ASSERT_EQ(dec.Decode(AsBytes(block), kNoLimit, out), DecodeResult::kOk);
  ASSERT_EQ(dec.Decode(AsBytes(next), kNoLimit, out), DecodeResult::kOk);
  EXPECT_EQ(out, fields);
  EXPECT_EQ(dec.table().max_size(), 64u);
  EXPECT_EQ(dec.table().count(), 0u);  // 138 bytes do not fit in 64
}

// Adds, evictions, size changes and clearing, with the first search made
// when the table already holds entries: Find gives what a scan from the
// newest entry gives.
TEST(HeaderTableTest, FindsWhatAScanFromTheNewestFinds) {
  const std::string kNames[] = {"a", "b", ":path", "x-long", ""};
  const std::string kValues[] = {"1", "2", "", std::string(150, 'v')};
  const size_t kSizes[] = {0, 100, 400, 4096};
  HeaderTable table(400);
  auto scan = [&](const std::string& name, const std::string& value) {
    size_t name_only = 0;
    for (size_t i = 1; i <= table.count(); ++i) {
      if (table.Get(i).name != name) continue;
      if (table.Get(i).value == value) return std::pair<size_t, bool>(i, true);
      if (name_only == 0) name_only = i;
    }
    return std::pair<size_t, bool>(name_only, false);
  };
  std::mt19937 rng(3);
  for (int step = 0; step < 3000; ++step) {
    unsigned op = rng() % 20;
    if (op < 16) {
      table.Add(kNames[rng() % 5], kValues[rng() % 4]);
    } else if (op < 19) {
      table.SetMaxSize(kSizes[rng() % 4]);
    } else {
      table.Clear();
    }
    if (step < 200) continue;  // entries first, then the first search
    for (const std::string& name : kNames) {
      for (const std::string& value : kValues) {
        bool whole = false;
        size_t index = table.Find(name, value, &whole);
        ASSERT_EQ(std::make_pair(index, whole), scan(name, value)) << step << " " << name;
      }
    }
  }
}

// The encoder's rules (encoder.h) written plainly: both tables searched from
// their first entry, nothing remembered between blocks.
class PlainEncoder {
 public:
  void SetPeerTableSize(size_t size) {
    size_t use = std::min<size_t>(size, 4096);
    if (use == max_ && !pending_) return;
    smallest_ = pending_ ? std::min(smallest_, use) : use;
    pending_ = true;
    max_ = use;
    EvictTo(max_);
  }

  std::string Encode(std::span<const EncodeField> fields) {
    std::string out;
    if (pending_) {
      if (smallest_ < max_) AppendHpackInteger(out, 0x20, 5, smallest_);
      AppendHpackInteger(out, 0x20, 5, max_);
      pending_ = false;
    }
    for (const EncodeField& f : fields) EncodeOne(f, out);
    return out;
  }

 private:
  void EncodeOne(const EncodeField& f, std::string& out) {
    size_t whole = 0, name_index = 0;
    for (size_t i = 1; i <= kStaticTableSize + table_.size() && whole == 0; ++i) {
      HeaderField e = i <= kStaticTableSize ? HeaderField{std::string(StaticTableEntry(i).name),
                                                          std::string(StaticTableEntry(i).value)}
                                            : table_[i - kStaticTableSize - 1];
      if (e.name != f.name) continue;
      if (e.value == f.value) whole = i;
      if (name_index == 0) name_index = i;
    }
    if (whole != 0) {
      AppendHpackInteger(out, 0x80, 7, whole);
      return;
    }
    AppendHpackInteger(out, f.index ? 0x40 : 0x00, f.index ? 6 : 4, name_index);
    if (name_index == 0) AppendHpackString(out, f.name);
    AppendHpackString(out, f.value);
    if (!f.index) return;
    size_t need = FieldSize(f.name.size(), f.value.size());
    EvictTo(need > max_ ? 0 : max_ - need);
    if (need > max_) return;
    table_.push_front({std::string(f.name), std::string(f.value)});
    size_ += need;
  }

  void EvictTo(size_t limit) {
    for (; size_ > limit; table_.pop_back()) {
      size_ -= FieldSize(table_.back().name.size(), table_.back().value.size());
    }
  }

  std::deque<HeaderField> table_;
  size_t size_ = 0, max_ = 4096, smallest_ = 0;
  bool pending_ = false;
};

// Request lists that repeat with a new timeout, among random blocks of every
// static entry, names of neither table, values that evict, and changes of the
// peer's table size: the encoder sends what the plain search would, and the
// decoder reads back the fields.
TEST(HpackEncoderTest, SendsWhatAPlainSearchOfBothTablesWould) {
  std::vector<std::pair<std::string, std::string>> vocabulary;
  for (size_t i = 1; i <= kStaticTableSize; ++i) {
    vocabulary.emplace_back(StaticTableEntry(i).name, StaticTableEntry(i).value);
  }
  const std::string kValues[] = {
      "", "v", "trailers", "/pkg.Svc/Other", "1S", std::string(300, 'l')};
  for (const char* name : {":path", ":status", "content-type", "x-a", "grpc-timeout", "te", ""}) {
    for (const std::string& value : kValues) vocabulary.emplace_back(name, value);
  }
  const std::string kTimeouts[] = {"1S", "2S", "3S"};
  std::mt19937 rng(7);
  HpackEncoder enc;
  PlainEncoder plain;
  HpackDecoder dec;
  for (int block = 0; block < 3000; ++block) {
    SCOPED_TRACE(block);
    if (rng() % 20 == 0) {
      const size_t kSizes[] = {0, 64, 256, 1000, 4096, 9000};
      size_t size = kSizes[rng() % 6];
      enc.SetPeerTableSize(size);
      plain.SetPeerTableSize(size);
    }
    std::vector<EncodeField> fields;
    int kind = rng() % 5;  // 0, 1: a request list alone; 2, 3: with more; 4: random
    if (kind < 4) {
      const char* paths[] = {"/pkg.Svc/A", "/pkg.Svc/B", "/pkg.Svc/C"};
      fields = {{":method", "POST"},
                {":scheme", "http"},
                {":path", paths[rng() % 3]},
                {":authority", "localhost:50051"},
                {"te", "trailers"}};
      if (rng() % 4 != 0) fields.push_back({"grpc-timeout", kTimeouts[rng() % 3], false});
    }
    for (size_t n = kind < 2 ? 0 : 1 + rng() % 6; n > 0; --n) {
      const auto& [name, value] = vocabulary[rng() % vocabulary.size()];
      fields.push_back({name, value, rng() % 4 != 0});
    }
    std::string ours;
    enc.Encode(fields, ours);
    ASSERT_EQ(Hex(ours), Hex(plain.Encode(fields)));
    HeaderList out;
    ASSERT_EQ(dec.Decode(AsBytes(ours), kNoLimit, out), DecodeResult::kOk);
    ASSERT_EQ(out.size(), fields.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].name, fields[i].name);
      EXPECT_EQ(out[i].value, fields[i].value);
    }
  }
}

}  // namespace
}  // namespace reedrpc::hpack
