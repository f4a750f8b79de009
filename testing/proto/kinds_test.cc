// The generated message code against libprotobuf on a schema with every
// field kind, the generator's own rules, and the bound on the memory one
// decoding may take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "rpc/base/byte_reader.h"
#include "rpc/proto/schema.h"
#include "testing/in_child.h"
#include "testing/peer_codec.h"
#include "testing/proto/clashes.pb.h"
#include "testing/proto/kinds.pb.h"
#include "testing/proto/kinds_grpc.pb.h"
#include "testing/proto/round_trip.h"
#include "testing/test_util.h"

namespace reedrpc::test {
namespace {

using reedrpc::AsBytes;
using reedrpc::testing::PeerReencode;
using reedrpc::testing::PeerText;

TEST(KindsTest, EdgeValuesRoundTripThroughLibprotobuf) {
  using L32 = std::numeric_limits<int32_t>;
  using L64 = std::numeric_limits<int64_t>;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::pair<const char*, std::function<void(Everything&)>> kCases[] = {
      {"empty", [](Everything&) {}},
      {"minimums",
       [](Everything& e) {
         Scalars& s = e.scalars.Mutable();
         s.f_double = std::numeric_limits<double>::lowest();
         s.f_float = std::numeric_limits<float>::lowest();
         s.f_int64 = L64::min();
         s.f_int32 = L32::min();
         s.f_sfixed32 = L32::min();
         s.f_sfixed64 = L64::min();
         s.f_sint32 = L32::min();
         s.f_sint64 = L64::min();
         s.f_enum = Color::BLUE;
       }},
      {"maximums",
       [](Everything& e) {
         Scalars& s = e.scalars.Mutable();
         s.f_double = std::numeric_limits<double>::max();
         s.f_float = std::numeric_limits<float>::max();
         s.f_int64 = L64::max();
         s.f_uint64 = std::numeric_limits<uint64_t>::max();
         s.f_int32 = L32::max();
         s.f_fixed64 = std::numeric_limits<uint64_t>::max();
         s.f_fixed32 = std::numeric_limits<uint32_t>::max();
         s.f_bool = true;
         s.f_uint32 = std::numeric_limits<uint32_t>::max();
         s.f_sfixed32 = L32::max();
         s.f_sfixed64 = L64::max();
         s.f_sint32 = L32::max();
         s.f_sint64 = L64::max();
         s.f_enum = static_cast<Color>(L32::max());  // not declared: kept
       }},
      {"negative zero and NaN",
       [](Everything& e) {
         e.scalars.Mutable().f_double = -0.0;
         e.scalars->f_float = -0.0f;
         e.repeated.Mutable().r_double = {kNaN, -0.0, 0.0, std::numeric_limits<double>::infinity()};
       }},
      {"empty and 1 MiB strings",
       [](Everything& e) {
         e.scalars.Mutable().f_string = std::string(1 << 20, 'x');
         e.scalars->f_bytes = std::string(1 << 20, '\xff');
         e.repeated.Mutable().r_string = {"", "\xe2\x98\xba", ""};
         e.repeated->r_bytes = {"", std::string("\0\1", 2)};
       }},
      {"optionals set to their defaults",
       [](Everything& e) {
         Optionals& o = e.optionals.Mutable();
         o.o_double = 0.0;
         o.o_float = 0.0f;
         o.o_int64 = 0;
         o.o_uint64 = 0;
         o.o_int32 = 0;
         o.o_fixed64 = 0;
         o.o_fixed32 = 0;
         o.o_bool = false;
         o.o_string = "";
         o.o_bytes = "";
         o.o_uint32 = 0;
         o.o_sfixed32 = 0;
         o.o_sfixed64 = 0;
         o.o_sint32 = 0;
         o.o_sint64 = 0;
         o.o_enum = Color::COLOR_UNSPECIFIED;
         o.o_message.Mutable();
       }},
      {"repeated of every kind",
       [](Everything& e) {
         Repeated& r = e.repeated.Mutable();
         r.r_float = {1.5f, -2.0f};
         r.r_int64 = {L64::min(), 0, 1};
         r.r_uint64 = {0, std::numeric_limits<uint64_t>::max()};
         r.r_int32 = {-1, 0, 300};
         r.r_fixed64 = {1, 2};
         r.r_fixed32 = {3};
         r.r_bool = {true, false, true};
         r.r_uint32 = {128};
         r.r_sfixed32 = {-5};
         r.r_sfixed64 = {-6};
         r.r_sint32 = {-1, 1, L32::min()};
         r.r_sint64 = {-1, L64::max()};
         r.r_enum = {Color::RED, Color::BLUE, static_cast<Color>(99)};
         r.r_message.resize(2);
         r.r_message[1].f_int32 = 7;
       }},
      {"empty maps and repeated fields",
       [](Everything& e) {
         e.maps.Mutable();
         e.repeated.Mutable();
       }},
      {"maps of every key kind",
       [](Everything& e) {
         Maps& m = e.maps.Mutable();
         m.m_int32 = {{-1, "minus"}, {0, ""}, {L32::max(), "max"}};
         m.m_int64 = {{L64::min(), L64::max()}};
         m.m_uint32 = {{0, ""}, {7, std::string("\0", 1)}};
         m.m_uint64 = {{std::numeric_limits<uint64_t>::max(), -0.0}};
         m.m_sint32 = {{-2, 1.0f}, {2, 0.0f}};
         m.m_sint64 = {{-3, Color::BLUE}, {3, static_cast<Color>(-100)}};
         m.m_fixed32 = {{1, true}, {2, false}};
         m.m_fixed64 = {{9, 10}};
         m.m_sfixed32 = {{-9, -10}};
         m.m_sfixed64 = {{-11, -12}};
         m.m_bool = {{false, 1}, {true, 2}};
         m.m_string["a"].f_string = "b";
         m.m_string[""];
         m.m_string_string = {{"", ""}, {"k", "v"}, {"\xc3\xa9", "\xe2\x82\xac"}};
       }},
      {"oneof set to its default", [](Everything& e) { e.tree.Mutable().SetNumber(0); }},
      {"oneof members",
       [](Everything& e) {
         Tree& t = e.tree.Mutable();
         t.SetWord("");
         t.children.resize(4);
         t.children[0].SetSubtree(Tree());
         t.children[1].SetColor(Color::BLUE);
         t.children[2].SetBlob(std::string(3, '\0'));
         t.children[3].MutableSubtree().SetNumber(-1);
       }},
      {"a message that holds itself",
       [](Everything& e) {
         Tree& t = e.tree.Mutable();
         t.label = "root";
         t.left.Mutable().left.Mutable().label = "deep";
         t.named["x"].children.resize(1);
         t.inner.Mutable().kind = Tree::Inner::Kind::LEAF;
         t.inner->back.Mutable().label = "back";
       }},
      {"keyword names",
       [](Everything& e) {
         class_& k = e.keywords.Mutable();
         k.new_ = 1;
         k.delete_ = "d";
         k.int_ = {1, 2};
         k.SetDefault("x");
         k.namespace_ = class_::union_::register_;
       }},
      {"imports and well-known types",
       [](Everything& e) {
         Imports& i = e.imports.Mutable();
         i.note.Mutable().text = "n";
         i.note->level = other::Note::Level::HIGH;
         i.level = other::Note::Level::HIGH;
         i.when.Mutable().seconds = -62135596800;
         i.when->nanos = 999999999;
         i.how_long.Mutable().seconds = 1;
         i.nothing.Mutable();
         i.anything.Mutable().type_url = "type.googleapis.com/x";
         i.anything->value = "\x08\x01";
         i.shape.Mutable().fields["k"].SetNumberValue(1.5);
         i.shape->fields["l"].MutableListValue().values.resize(2);
         i.shape->fields["l"].MutableListValue().values[0].SetNullValue(
             reedrpc::wellknown::NullValue::NULL_VALUE);
         i.value.Mutable().SetBoolValue(false);
         i.boxed_int.Mutable().value = 0;
         i.boxed_string.Mutable().value = "s";
         i.boxed_bytes.Mutable();
         i.list.Mutable().values.resize(1);
       }},
  };
  for (const auto& [what, build] : kCases) {
    SCOPED_TRACE(what);
    Everything e;
    build(e);
    ExpectRoundTrip(e, "Everything");
  }
}

// Bytes we must write exactly.
TEST(KindsTest, WireForms) {
  Scalars s;
  s.f_int32 = -1;
  EXPECT_EQ(Bytes(s), B({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  s = Scalars();
  s.f_double = -0.0;
  EXPECT_EQ(Bytes(s), B({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80}));
  s = Scalars();
  s.f_sint32 = -1;
  s.f_bool = true;
  EXPECT_EQ(Bytes(s), B({0x40, 0x01, 0x70, 0x01}));  // field order, not member order
  Repeated r;
  r.r_int32 = {1, 300};
  r.r_string = {"", "a"};
  EXPECT_EQ(Bytes(r), B({0x2a, 0x03, 0x01, 0xac, 0x02, 0x4a, 0x00, 0x4a, 0x01, 'a'}));
  Optionals o;
  o.o_int32 = 0;
  EXPECT_EQ(Bytes(o), B({0x28, 0x00}));
  Maps m;
  m.m_int32[0] = "";
  EXPECT_EQ(Bytes(m), B({0x0a, 0x04, 0x08, 0x00, 0x12, 0x00}));
}

// Hand-made wire input: ours and libprotobuf must read the same message.
TEST(KindsTest, DecodingAgreesWithLibprotobuf) {
  const struct {
    const char* what;
    const char* type;
    std::string bytes;
  } kCases[] = {
      {"last of a repeated singular field wins", "Scalars",
       B({0x28, 0x01, 0x4a, 0x01, 'a', 0x28, 0x02, 0x4a, 0x01, 'b'})},
      {"a message field sent twice merges", "Everything",
       B({0x0a, 0x02, 0x28, 0x05, 0x0a, 0x02, 0x40, 0x01, 0x0a, 0x02, 0x28, 0x06})},
      {"packed and unpacked both read, in order", "Repeated",
       B({0x28, 0x01, 0x2a, 0x02, 0x02, 0x03, 0x28, 0x04, 0x3d, 1, 0, 0, 0, 0x3a, 0x04, 2, 0, 0,
          0})},
      {"an empty packed run", "Repeated", B({0x2a, 0x00})},
      {"an undeclared enum number is kept", "Scalars", B({0x80, 0x01, 0x63})},
      {"a negative enum number", "Repeated",
       B({0x80, 0x01, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"an int32 read from a wide varint keeps its low bits", "Scalars",
       B({0x28, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"bool from a varint other than 1", "Scalars", B({0x40, 0x80, 0x01})},
      {"a later map entry replaces an earlier one", "Maps",
       B({0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 'a', 0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 'b'})},
      {"a map entry without key or value", "Maps", B({0x0a, 0x00, 0x62, 0x00})},
      {"a map entry with its value first and an unknown field", "Maps",
       B({0x0a, 0x07, 0x12, 0x01, 'v', 0x18, 0x05, 0x08, 0x02})},
      {"a map entry whose key appears twice", "Maps",
       B({0x0a, 0x07, 0x08, 0x01, 0x08, 0x02, 0x12, 0x01, 'z'})},
      {"a message value in a map merges within its entry", "Maps",
       B({0x62, 0x0b, 0x0a, 0x01, 'k', 0x12, 0x02, 0x28, 0x01, 0x12, 0x02, 0x40, 0x01})},
      {"switching oneof members", "Tree", B({0x28, 0x05, 0x32, 0x01, 'w', 0x28, 0x06})},
      {"a oneof message member met twice merges", "Tree",
       B({0x3a, 0x02, 0x0a, 0x00, 0x3a, 0x02, 0x28, 0x01})},
      {"a oneof message member after another member", "Tree",
       B({0x3a, 0x02, 0x28, 0x01, 0x32, 0x00, 0x3a, 0x03, 0x0a, 0x01, 'x'})},
      {"unknown fields of every wire type are kept", "Scalars",
       B({0xf8, 0x07, 0x01, 0xf9, 0x07, 1, 2, 3, 4, 5,    6,    7,    8,   0xfa,
          0x07, 0x01, 'x',  0xfd, 0x07, 1, 2, 3, 4, 0xfb, 0x07, 0xfc, 0x07})},
      {"a declared field with another wire type is kept as unknown", "Scalars",
       B({0x2d, 1, 2, 3, 4, 0x48, 0x01})},
      {"unknown fields inside a nested message", "Everything", B({0x0a, 0x03, 0xf8, 0x07, 0x01})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto peer = PeerReencode(c.type, c.bytes);
    ASSERT_TRUE(peer.has_value());
    std::string type = c.type;
    std::string ours;
    auto decode = [&](auto m) {
      auto err = m.DecodeFrom(AsBytes(c.bytes));
      ASSERT_FALSE(err.has_value()) << err->text();
      ours = Bytes(m);
    };
    if (type == "Scalars") decode(Scalars());
    if (type == "Repeated") decode(Repeated());
    if (type == "Maps") decode(Maps());
    if (type == "Tree") decode(Tree());
    if (type == "Everything") decode(Everything());
    EXPECT_EQ(ours, *peer) << PeerText(c.type, c.bytes);
  }
}

TEST(KindsTest, ReadValuesOfHandMadeInput) {
  Scalars s;
  ASSERT_FALSE(s.DecodeFrom(AsBytes(B({0x28, 0x01, 0x28, 0x02, 0x80, 0x01, 0x63}))).has_value());
  EXPECT_EQ(s.GetFInt32(), 2);
  EXPECT_EQ(static_cast<int32_t>(s.f_enum), 99);
  Everything e;
  ASSERT_FALSE(
      e.DecodeFrom(AsBytes(B({0x0a, 0x02, 0x28, 0x05, 0x0a, 0x02, 0x40, 0x01}))).has_value());
  ASSERT_NE(e.GetScalars(), nullptr);
  EXPECT_EQ(e.GetScalars()->f_int32, 5);
  EXPECT_TRUE(e.GetScalars()->f_bool);
  Tree t;
  ASSERT_FALSE(t.DecodeFrom(AsBytes(B({0x28, 0x05, 0x32, 0x01, 'w'}))).has_value());
  EXPECT_EQ(t.GetExtraCase(), Tree::ExtraCase::kWord);
  EXPECT_EQ(t.GetWord(), "w");
  EXPECT_EQ(t.GetNumber(), 0);
  EXPECT_EQ(t.GetSubtree(), nullptr);
}

// Where the two differ, on purpose: the runtime's varints are at most ten
// bytes with a tenth byte of 00 or 01, and its keys of at most 32 bits;
// libprotobuf is laxer with both. Everything else that either refuses, the
// other refuses too.
TEST(KindsTest, RefusalsAndTheDeliberateDifferences) {
  const struct {
    const char* what;
    std::string bytes;
    ProtoError::Kind ours;
    bool peer_refuses;
  } kCases[] = {
      {"invalid UTF-8 in a string", B({0x4a, 0x01, 0xff}), ProtoError::Kind::kInvalidUtf8, true},
      {"invalid UTF-8 in a repeated string", B({0x4a, 0x02, 0xc0, 0x80}),
       ProtoError::Kind::kInvalidUtf8, true},
      {"truncated packed run", B({0x2a, 0x03, 0x01}), ProtoError::Kind::kWireFormat, true},
      {"packed element cut by its run's end", B({0x2a, 0x01, 0x80, 0x01}),
       ProtoError::Kind::kWireFormat, true},
      {"end of group at the top", B({0x0c}), ProtoError::Kind::kWireFormat, true},
      {"field number 0", B({0x00, 0x00}), ProtoError::Kind::kWireFormat, true},
      {"tenth varint byte above 01",
       B({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       ProtoError::Kind::kWireFormat, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const char* type = c.bytes[0] == 0x2a || c.bytes[0] == 0x4a ? "Repeated" : "Scalars";
    std::optional<ProtoError> err;
    if (std::string_view(type) == "Repeated") {
      Repeated r;
      err = r.DecodeFrom(AsBytes(c.bytes));
    } else {
      Scalars s;
      err = s.DecodeFrom(AsBytes(c.bytes));
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), c.ours);
    EXPECT_EQ(!PeerReencode(type, c.bytes).has_value(), c.peer_refuses);
  }
  // Invalid UTF-8 in a map's string key or value is refused by both too.
  for (std::string bad : {B({0x6a, 0x03, 0x0a, 0x01, 0xff}), B({0x6a, 0x03, 0x12, 0x01, 0xff})}) {
    Maps m;
    auto err = m.DecodeFrom(AsBytes(bad));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ProtoError::Kind::kInvalidUtf8);
    EXPECT_FALSE(PeerReencode("Maps", bad).has_value());
  }
}

// Nesting deeper than the bound is refused by both at the same depth, with
// no stack to spare needed, however the messages nest: a map entry counts
// as a level of its own.
TEST(KindsTest, NestingIsBoundedWhereLibprotobufBoundsIt) {
  // `levels` Trees, each the `wraps` (innermost first) around the next one.
  auto nested = [](int levels, std::initializer_list<int> wraps) {
    std::string reversed;  // built back to front, so it takes linear time
    for (int i = 0; i < levels; ++i) {
      for (int key : wraps) {
        size_t n = reversed.size();
        std::string len;
        while (n >= 0x80) {
          len.push_back(static_cast<char>(n | 0x80));
          n >>= 7;
        }
        len.push_back(static_cast<char>(n));
        reversed.append(len.rbegin(), len.rend());
        reversed.push_back(static_cast<char>(key));
      }
    }
    return std::string(reversed.rbegin(), reversed.rend());
  };
  const struct {
    const char* form;
    std::initializer_list<int> wraps;
    int deepest;
  } kForms[] = {
      {"left", {0x12}, 100},
      {"children", {0x1a}, 100},
      {"subtree", {0x3a}, 100},
      {"named (value of a map entry)", {0x12, 0x22}, 50},
  };
  for (const auto& f : kForms) {
    for (int levels : {f.deepest - 1, f.deepest, f.deepest + 1, f.deepest + 2, 100000}) {
      SCOPED_TRACE(std::string(f.form) + " " + std::to_string(levels));
      std::string bytes = nested(levels, f.wraps);
      Tree t;
      bool ours_ok = !t.DecodeFrom(AsBytes(bytes)).has_value();
      bool peer_ok = PeerReencode("Tree", bytes).has_value();
      EXPECT_EQ(ours_ok, peer_ok);
      EXPECT_EQ(ours_ok, levels <= f.deepest);
    }
  }
}

std::string Times(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// A length-delimited field: key, length, value.
std::string Field(uint32_t key, std::string_view value) {
  std::string s;
  proto::AppendVarint(s, key);
  proto::AppendVarint(s, value.size());
  return s.append(value);
}

struct Decoded {
  bool wire_format_error = false;
  long peak_growth = 0;  // bytes of resident memory above what the child held before
};

using reedrpc::testing::kSanitized;

// Decodes in a child process, so that its peak resident memory is its own.
template <class M>
Decoded DecodeInChild(const std::string& bytes) {
  return reedrpc::testing::InChild<Decoded>(
      [] { return 0; },
      [&](int) {
        Decoded d;
        M m;
        auto err = m.DecodeFrom(AsBytes(bytes));
        d.wire_format_error = err && err->kind() == ProtoError::Kind::kWireFormat;
        return d;
      });
}

// Input whose every few bytes would make the decoder create hundreds is
// refused, and its decoding never holds much more memory than the input.
TEST(DecodeBudgetTest, InputThatStandsForFarMoreMemoryIsRefused) {
  constexpr size_t kInput = 4 << 20;
  std::string chain;  // a Tree holding a chain of 50 empty `left`s
  for (int i = 0; i < 50; ++i) chain = Field(0x12, chain);
  const struct {
    const char* what;
    std::string unit;  // repeated to fill the input
    Decoded (*decode)(const std::string&);
  } kCases[] = {
      {"empty elements of a twenty-string message", B({0x0a, 0x00}), DecodeInChild<Lists>},
      {"list elements that each hold a chain of empty messages", Field(0x1a, chain),
       DecodeInChild<Tree>},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string bytes = Times(c.unit, kInput / c.unit.size());
    Decoded d = c.decode(bytes);
    EXPECT_TRUE(d.wire_format_error);
    if (kSanitized) continue;
    EXPECT_GT(d.peak_growth, 0);
    EXPECT_LT(d.peak_growth, static_cast<long>(48 * bytes.size())) << d.peak_growth;
  }
}

// Real data of a few MiB stays well inside the budget, even where a list has
// just doubled.
TEST(DecodeBudgetTest, LargeRealInputStillDecodes) {
  constexpr size_t kMiB = 1 << 20;
  std::string names;  // 20 fields of 4 letters, as records of names would be
  for (int f = 1; f <= 20; ++f) names += Field(f << 3 | 2, "name");
  std::string distinct;  // map<int32, string> entries, with keys of three bytes
  for (uint32_t k = 1 << 14; k < (1 << 14) + (1 << 19); ++k) {
    std::string entry = B({0x08});
    proto::AppendVarint(entry, k);
    distinct += Field(0x0a, entry);
  }
  const struct {
    const char* what;
    std::string bytes;
    std::function<size_t(const std::string&)> decode;  // elements read, or 0 on error
    size_t elements;
  } kCases[] = {
      {"4 MiB of packed one-byte int64s", Field(0x1a, std::string(4 * kMiB, '\x01')),
       [](const std::string& b) {
         Repeated r;
         return r.DecodeFrom(AsBytes(b)) ? 0 : r.r_int64.size();
       },
       4 * kMiB},
      {"empty strings, one past a doubling", Times(B({0x4a, 0x00}), 2 * kMiB + 1),
       [](const std::string& b) {
         Repeated r;
         return r.DecodeFrom(AsBytes(b)) ? 0 : r.r_string.size();
       },
       2 * kMiB + 1},
      {"messages with a one-letter string, one past a doubling",
       Times(Field(0x12, Field(0x0a, "a")), kMiB + 1),
       [](const std::string& b) {
         Lists l;
         return l.DecodeFrom(AsBytes(b)) ? 0 : l.narrow.size();
       },
       kMiB + 1},
      {"twenty-string records with every field set", Times(Field(0x0a, names), 40000),
       [](const std::string& b) {
         Lists l;
         return l.DecodeFrom(AsBytes(b)) ? 0 : l.wide.size() * (l.wide.back().s20 == "name");
       },
       40000},
      {"a map of distinct keys to empty strings", distinct,
       [](const std::string& b) {
         Maps m;
         return m.DecodeFrom(AsBytes(b)) ? 0 : m.m_int32.size();
       },
       1 << 19},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decode(c.bytes), c.elements);
  }
}

TEST(KindsTest, EncodingFailsWholeOnInvalidUtf8Anywhere) {
  const std::pair<const char*, std::function<void(Everything&)>> kCases[] = {
      {"deep in a message", [](Everything& e) { e.tree.Mutable().left.Mutable().label = "\xff"; }},
      {"in a repeated string",
       [](Everything& e) {
         e.repeated.Mutable().r_string = {"a", "\xc0"};
       }},
      {"in a map key",
       [](Everything& e) { e.maps.Mutable().m_string_string["\xed\xa0\x80"] = ""; }},
      {"in a map value", [](Everything& e) { e.maps.Mutable().m_int32[1] = "\xf5"; }},
      {"in a oneof", [](Everything& e) { e.keywords.Mutable().SetDefault("\xe2\x82"); }},
  };
  for (const auto& [what, build] : kCases) {
    SCOPED_TRACE(what);
    Everything e;
    e.scalars.Mutable().f_string = "first";
    build(e);
    std::string out = "kept";
    auto err = e.EncodeTo(out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "string field contains invalid UTF-8");
    EXPECT_EQ(out, "kept");
  }
  Scalars bytes_only;  // bytes fields carry anything
  bytes_only.f_bytes = "\xff";
  EXPECT_EQ(Bytes(bytes_only), B({0x52, 0x01, 0xff}));
}

TEST(KindsTest, MessagesAreValuesAndAbsentOnesReadAsDefaults) {
  Tree t;
  t.left.Mutable().label = "l";
  t.SetSubtree(Tree());
  Tree copy = t;
  copy.left->label = "changed";
  copy.MutableSubtree().label = "changed too";
  EXPECT_EQ(t.GetLeft()->label, "l");
  EXPECT_EQ(t.GetSubtree()->label, "");
  EXPECT_FALSE(copy == t);
  copy = t;
  EXPECT_TRUE(copy == t);
  t.Reset();
  EXPECT_TRUE(t == Tree());

  const Tree* none = nullptr;
  EXPECT_EQ(GetLabel(none), "");
  EXPECT_EQ(GetLeft(none), nullptr);
  EXPECT_TRUE(GetChildren(none).empty());
  EXPECT_TRUE(GetNamed(none).empty());
  EXPECT_EQ(GetNumber(none), 0);
  EXPECT_EQ(GetColor(none), Color::COLOR_UNSPECIFIED);
  EXPECT_EQ(GetOInt32(static_cast<const Optionals*>(nullptr)), 0);
  Optionals o;
  EXPECT_FALSE(o.o_int32.has_value());
  o.o_int32 = 0;
  EXPECT_TRUE(o.o_int32.has_value());
}

TEST(KindsTest, SchemasAreRegisteredWithNestedNamesAndImports) {
  auto& reg = reedrpc::proto::SchemaRegistry::Global();
  const auto* file = reg.FindFile(std::string(testing_proto_kinds_proto::kSchemaPath));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(reg.FindByName("reedrpc.test.Tree.Inner"), file);
  EXPECT_EQ(reg.FindByName("reedrpc.test.Tree.Inner.Kind"), file);
  EXPECT_EQ(reg.FindByName("reedrpc.test.Color"), file);
  EXPECT_EQ(reg.FindByName("reedrpc.test.Kinds.Echo"), file);
  EXPECT_NE(reg.FindFile("testing/proto/other.proto"), nullptr);
  EXPECT_NE(reg.FindFile("google/protobuf/struct.proto"), nullptr);
  EXPECT_NE(reg.FindByName("google.protobuf.Value"), nullptr);
  EXPECT_EQ(KindsClient::kEchoMethod, "/reedrpc.test.Kinds/Echo");
}

// A schema may take the names the generated code uses for itself.
TEST(KindsTest, NamesTheGeneratedCodeUsesAreFreeForSchemas) {
  clashes::ProtoError m;
  m.codec.Mutable().unknown__ = "u";
  m.codec->cached_size__ = 7;
  m.codec->Reset_ = 1;
  m.other.Mutable().kFullName_ = -1;
  reedrpc::proto::Encoded e = reedrpc::proto::Encode(&m);
  ASSERT_FALSE(e.error.has_value());
  clashes::ProtoError back;
  ASSERT_FALSE(back.DecodeFrom(AsBytes(e.bytes)).has_value());
  EXPECT_TRUE(back == m);
  EXPECT_EQ(back.GetCodec()->GetUnknown(), "u");
  EXPECT_EQ(clashes::ProtoError::kFullName, "reedrpc.test.clashes.ProtoError");
}

// The plugin run by hand, as a user would.
class PluginTest : public ::testing::Test {
 protected:
  // Generates `file` (a name the shell takes in single quotes) holding
  // `proto`; gives protoc's output and exit status, and the client header.
  std::string Run(const std::string& proto, const std::string& params, std::string* header,
                  const std::string& file = "svc.proto") {
    std::string cmd = "rm -rf " + Dir() + " && mkdir -p " + Dir() + "/out && cd " + Dir() +
                      " && cat > '" + file + "' <<'EOF'\n" + proto + "\nEOF\n" +
                      "protoc -I. --plugin=protoc-gen-reedrpc=" + RP_PLUGIN +
                      " --reedrpc_out=" + params + "out '" + file + "' 2>&1; echo \"exit $?\"";
    std::string out = reedrpc::testing::RunCommand(cmd);
    *header = Read(file.substr(0, file.size() - 6) + "_grpc.pb.h");
    return out;
  }
  // A generated file, or empty.
  std::string Read(const std::string& generated) {
    std::ifstream f(Dir() + "/out/" + generated);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // One folder per test, as ctest runs them side by side.
  static std::string Dir() {
    return std::string(RP_BINARY_DIR) + "/plugin_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

// Each streaming kind gives a typed stream; a server-streaming method takes
// its one request. skip_streaming is still accepted and changes nothing.
TEST_F(PluginTest, StreamingMethodsGiveTypedStreams) {
  const std::string proto =
      "syntax = \"proto3\";\npackage p;\nmessage M {}\nmessage N {}\n"
      "service S {\n  rpc Unary(M) returns (N);\n  rpc Watch(M) returns (stream N);\n"
      "  rpc Upload(stream M) returns (N);\n  rpc Chat(stream M) returns (stream N);\n}";
  std::string header;
  std::string out = Run(proto, "", &header);
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
  const char* stream =
      "::reedrpc::Result<::std::unique_ptr<::reedrpc::call::TypedStream<::p::M, ::p::N>>>";
  for (const std::string& want :
       {std::string("#include \"rpc/call/typed_stream.h\""),
        std::string(stream) + "\n  Watch(const ::reedrpc::CallContext& ctx, const ::p::M* in,\n",
        std::string(stream) + "\n  Upload(const ::reedrpc::CallContext& ctx,\n",
        std::string(stream) + "\n  Chat(const ::reedrpc::CallContext& ctx,\n",
        std::string("kChatMethod = \"/p.S/Chat\""), std::string(" Unary(")}) {
    EXPECT_NE(header.find(want), std::string::npos) << want << "\n" << header;
  }
  std::string skipped;
  out = Run(proto, "skip_streaming:", &skipped);
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
  EXPECT_EQ(skipped, header);
}

TEST_F(PluginTest, Proto2GeneratesAndUnknownParametersAreRefused) {
  std::string header;
  std::string out =
      Run("syntax = \"proto2\";\nimport \"google/protobuf/descriptor.proto\";\n"
          "extend google.protobuf.FieldOptions { optional int32 o = 50000; }\n"
          "message M { optional int32 a = 1 [(o) = 1]; extensions 10 to 20; }\n"
          "extend M { optional int32 x = 10; }\nservice S { rpc U(M) returns (M); }",
          "", &header);
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
  EXPECT_NE(header.find(" U("), std::string::npos) << header;
  out = Run("syntax = \"proto3\";\nmessage M {}", "colour=blue:", &header);
  EXPECT_NE(out.find("unknown parameter \"colour=blue\""), std::string::npos) << out;
}

// The schema file's name is text in generated code, never code or a format.
TEST_F(PluginTest, TheFileNameIsQuotedWhereverItIsWritten) {
  std::string header;
  std::string out = Run("syntax = \"proto3\";\nmessage M {}", "", &header, "a%n%s*.proto");
  ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
  std::string source = Read("a%n%s*.pb.cc");
  EXPECT_NE(source.find("from \"a%n%s*.proto\". Do not edit."), std::string::npos) << source;
  EXPECT_NE(source.find("\"%s: %s\\n\", \"a%n%s*.proto\""), std::string::npos) << source;
  std::string compile = "g++ -std=c++20 -fsyntax-only -Wall -Wextra -Wformat=2 -Werror -I" +
                        std::string(RP_SOURCE_DIR) + " -I" + Dir() + "/out '" + Dir() +
                        "/out/a%n%s*.pb.cc' 2>&1; echo \"exit $?\"";
  std::string compiled = reedrpc::testing::RunCommand(compile);
  EXPECT_NE(compiled.find("exit 0"), std::string::npos) << compiled;

  // An #include line cannot carry a quote: refused, with the reason.
  out = Run("syntax = \"proto3\";\nmessage M {}", "", &header, "q\"uote.proto");
  EXPECT_NE(out.find("exit 1"), std::string::npos) << out;
  EXPECT_NE(out.find("cannot carry"), std::string::npos) << out;
}

}  // namespace
}  // namespace reedrpc::test
