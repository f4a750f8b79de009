// The generated code of a proto2 schema (and of a proto3 one that uses it)
// against libprotobuf: presence and declared defaults, required fields,
// closed enums, groups, extensions kept as unrecognised fields, declared
// packing; the enum helpers; and descriptor.proto as a schema like any other.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "reedrpc/wellknown/google/protobuf/descriptor.pb.h"
#include "rpc/base/byte_reader.h"
#include "rpc/proto/schema.h"
#include "testing/peer_codec.h"
#include "testing/proto/kinds.pb.h"
#include "testing/proto/kinds2.pb.h"
#include "testing/proto/kinds3.pb.h"
#include "testing/proto/round_trip.h"

namespace reedrpc::test {
namespace {

using p2::Shade;
using reedrpc::AsBytes;
using reedrpc::testing::PeerReencode;
using reedrpc::testing::PeerText;

// Leaf.id is a required field, so a Leaf without it would make the whole message around it fail to
// encode. An id of 0 still counts as set.
p2::Leaf LeafOf(int32_t id) {
  p2::Leaf l;
  l.id = id;
  return l;
}

TEST(Proto2Test, RoundTripThroughLibprotobuf) {
  const std::pair<const char*, std::function<void(p2::Everything2&)>> kCases[] = {
      {"empty", [](p2::Everything2&) {}},
      {"fields set to their declared defaults are written",
       [](p2::Everything2& e) {
         p2::Defaults& d = e.defaults.Mutable();
         d.d_int32 = std::numeric_limits<int32_t>::min();
         d.d_uint64 = std::numeric_limits<uint64_t>::max();
         d.d_nan = std::numeric_limits<double>::quiet_NaN();
         d.d_neg_inf = -std::numeric_limits<float>::infinity();
         d.d_enum = Shade::SHADE_DIM;
         // These three differ from the declared defaults, which are a longer text, seven bytes and
         // true. Empty and zero values must be written as well, or a reader would fall back to the
         // declared default.
         d.d_string = "";
         d.d_bytes = std::string("\0", 1);
         d.d_bool = false;
         d.SetCText("x");
       }},
      {"required fields everywhere set",
       [](p2::Everything2& e) {
         p2::Required& r = e.required.Mutable();
         r.name = "n";
         r.leaf = LeafOf(0);
         r.leaves = {LeafOf(1), LeafOf(-1)};
         r.by_name["k"] = LeafOf(2);
         r.SetPicked(LeafOf(3));
       }},
      {"closed enums",
       [](p2::Everything2& e) {
         p2::Closed& c = e.closed.Mutable();
         c.one = Shade::SHADE_NEG;
         c.many = {Shade::SHADE_LIGHT, Shade::SHADE_ZERO, Shade::SHADE_NEG};
         c.packed = {Shade::SHADE_DARK, Shade::SHADE_NEG};
         c.by_id = {{-1, p2::Tone::TONE_ZERO}, {7, p2::Tone::TONE_FIVE}};
         c.SetInOneof(Shade::SHADE_LIGHT);
       }},
      {"groups nested, repeated and in a oneof",
       [](p2::Everything2& e) {
         p2::Groups& g = e.groups.Mutable();
         // Mutable() makes the group present and gives access to it; the arrow on the next line
         // then reaches the same group.
         g.item.Mutable().a = 5;
         g.item->inner.Mutable().s = "deep";
         // row[0] stays empty but must still be written, as its start and end tags alone (0x2b
         // 0x2c), or the other two rows would move up.
         g.row.resize(3);
         g.row[1].x = -1;
         g.row[2].y = {1, 2, 3};
         g.MutableAlt().z = 9;
         // Alternates the group `link` with the message `next` and ends in an empty group, so both
         // kinds of nesting enclose each other.
         e.chain.Mutable().link.Mutable().next.Mutable().link.Mutable();
       }},
      {"packing as declared",
       [](p2::Everything2& e) {
         p2::Packing& p = e.packing.Mutable();
         p.unpacked = {1, -1, 300};
         p.packed = {-1, std::numeric_limits<int64_t>::min()};
         // -0.0 compares equal to 0.0, so the encoded sign bit is what shows whether it was kept.
         p.doubles = {0.5, -0.0};
         p.bools = {true, false};
         p.fixed = {7};
         p.shades = {Shade::SHADE_DARK};
       }},
      {"a group field with nothing set", [](p2::Everything2& e) { e.groups.Mutable().SetAlt({}); }},
  };
  for (const auto& [what, build] : kCases) {
    SCOPED_TRACE(what);
    p2::Everything2 e;
    build(e);
    ExpectRoundTrip(e, "p2.Everything2");
  }
  p3::UsesProto2 u;
  u.required.Mutable().name = "r";
  u.closed.Mutable().many = {Shade::SHADE_DARK};
  u.groups.resize(1);
  u.groups[0].row.resize(1);
  u.tagged = 1;
  u.unpacked = {1, 2};
  u.packed = {3, 4};
  u.leaves["a"] = LeafOf(1);
  ExpectRoundTrip(u, "p3.UsesProto2");
  // 0x28 is field 5 as a varint, written once for each of 1 and 2. 0x32 is field 6 as one
  // length-delimited run, whose two bytes are 3 and 4.
  EXPECT_NE(Bytes(u).find(B({0x28, 0x01, 0x28, 0x02, 0x32, 0x02, 0x03, 0x04})), std::string::npos)
      << "proto3 [packed = false] is written unpacked";
}

TEST(Proto2Test, GetGivesTheDeclaredDefaultWhenUnset) {
  p2::Defaults d;
  EXPECT_EQ(d.GetDInt32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(d.GetDInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d.GetDUint32(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(d.GetDUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d.GetDSint32(), -7);
  EXPECT_EQ(d.GetDFixed64(), 12345678901234u);
  EXPECT_EQ(d.GetDDouble(), 1.5e300);
  EXPECT_EQ(d.GetDFloat(), -0.1f);
  EXPECT_EQ(d.GetDInf(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.GetDNegInf(), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(d.GetDNan()));
  EXPECT_TRUE(d.GetDBool());
  EXPECT_EQ(d.GetDEnum(), Shade::SHADE_DARK);
  // With no value set, this enum reads as SHADE_LIGHT, which is number 1, although the enum also
  // declares a zero.
  EXPECT_EQ(d.GetDEnumFirst(), Shade::SHADE_LIGHT);
  // The \? keeps the two question marks and the equals sign from being read as a trigraph; the
  // value itself has no backslash there.
  EXPECT_EQ(d.GetDString(), "tab\there \"quoted\" ?\?= \xc3\xa9");
  // The length is given because the value starts with a NUL byte, at which a plain C string would
  // end.
  EXPECT_EQ(d.GetDBytes(), std::string_view("\0\1\377\"\\?7", 7));
  EXPECT_EQ(d.GetDNone(), "");
  EXPECT_EQ(d.GetDPlain(), 0);
  EXPECT_EQ(d.GetDSfixed32(), -1);
  EXPECT_EQ(d.GetCInt(), 42);
  EXPECT_EQ(d.GetCText(), "x");
  // The free getters accept a null message and still give the declared default, not zero, so an
  // absent submessage can be read without a check.
  EXPECT_EQ(GetDSint32(static_cast<const p2::Defaults*>(nullptr)), -7);
  EXPECT_EQ(GetDBytes(static_cast<const p2::Defaults*>(nullptr)).size(), 7u);
  EXPECT_EQ(Bytes(d), "") << "unset fields are not written, whatever their default";
  d.d_sint32 = 3;
  d.SetCText("y");
  EXPECT_EQ(d.GetDSint32(), 3);
  // Setting c_text leaves c_int unset, so it goes on reading as its own default.
  EXPECT_EQ(d.GetCInt(), 42);
  EXPECT_EQ(d.GetCText(), "y");
  d.Reset();
  EXPECT_EQ(d.GetDSint32(), -7);
  // Reset removes the value rather than storing -7, so the field would not be written afterwards.
  EXPECT_FALSE(d.d_sint32.has_value());
}

// Hand-made wire input: ours and libprotobuf must read the same message.
TEST(Proto2Test, DecodingAgreesWithLibprotobuf) {
  // Each input is one length-delimited field of Everything2: key, length, content. The key 0x0a is
  // `defaults`, 0x12 `required`, 0x1a `closed`, 0x22 `groups`, and 0x32 the message that is sent
  // extensions. Groups inside have no length: 0x0b opens field 1 and 0x0c closes it, as 0x1b and
  // 0x1c do for field 3. In the extension case, a0 06 is the key 800, so field 100 as a varint,
  // and its value 7 must come out again.
  const struct {
    const char* what;
    // In the packed case the run 01 63 02 7f 00 holds 1, 99, 2, 127 and 0. The declared 1, 2 and 0
    // stay in the list, while 99 and 127 are each kept as an unrecognised field 3. The wide varint
    // 81 80 80 80 10 is 2^32 + 1, whose low 32 bits are 1, a declared number.
    std::string bytes;
  } kCases[] = {
      {"an undeclared closed enum number is unrecognised", B({0x1a, 0x02, 0x08, 0x63})},
      {"a declared one after an undeclared one", B({0x1a, 0x04, 0x08, 0x63, 0x08, 0x01})},
      {"an undeclared one keeps the earlier value", B({0x1a, 0x04, 0x08, 0x02, 0x08, 0x05})},
      {"a negative declared number",
       B({0x1a, 0x0b, 0x08, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"a wide varint keeps its low 32 bits", B({0x1a, 0x06, 0x08, 0x81, 0x80, 0x80, 0x80, 0x10})},
      {"unpacked repeated, undeclared in the middle",
       B({0x1a, 0x06, 0x10, 0x01, 0x10, 0x07, 0x10, 0x02})},
      {"packed repeated, undeclared numbers each a field of their own",
       B({0x1a, 0x07, 0x1a, 0x05, 0x01, 0x63, 0x02, 0x7f, 0x00})},
      {"packed form of the unpacked field", B({0x1a, 0x05, 0x12, 0x03, 0x01, 0x09, 0x02})},
      {"unpacked form of the packed field", B({0x1a, 0x04, 0x18, 0x01, 0x18, 0x63})},
      {"a negative undeclared number in a packed run",
       B({0x1a, 0x0c, 0x1a, 0x0a, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"a map entry with an undeclared value goes whole",
       B({0x1a, 0x0c, 0x22, 0x04, 0x08, 0x01, 0x10, 0x63, 0x22, 0x04, 0x08, 0x02, 0x10, 0x05})},
      {"a map entry with no value takes the zero, which is declared",
       B({0x1a, 0x04, 0x22, 0x02, 0x08, 0x05})},
      {"an undeclared number in a oneof leaves it as it was",
       B({0x1a, 0x05, 0x32, 0x01, 'o', 0x28, 0x09})},
      {"a declared number in a oneof", B({0x1a, 0x05, 0x32, 0x01, 'o', 0x28, 0x02})},
      {"groups: nested, with an unrecognised field inside",
       B({0x22, 0x0c, 0x0b, 0x10, 0x01, 0x1b, 0x22, 0x01, 's', 0x1c, 0xf8, 0x01, 0x05, 0x0c})},
      {"a group met twice merges", B({0x22, 0x08, 0x0b, 0x10, 0x01, 0x0c, 0x0b, 0x1b, 0x1c, 0x0c})},
      {"repeated groups", B({0x22, 0x08, 0x2b, 0x30, 0x01, 0x2c, 0x2b, 0x38, 0x02, 0x2c})},
      {"a group in a oneof, then the other member",
       B({0x22, 0x06, 0x43, 0x48, 0x01, 0x44, 0x50, 0x02})},
      {"a group field sent length-delimited is unrecognised",
       B({0x22, 0x04, 0x0a, 0x02, 0x10, 0x01})},
      {"an unrecognised group inside a known one",
       B({0x22, 0x06, 0x0b, 0x63, 0x08, 0x01, 0x64, 0x0c})},
      {"extension fields are kept",
       B({0x32, 0x0b, 0x08, 0x01, 0xa0, 0x06, 0x07, 0xaa, 0x06, 0x03, 'e', 'x', 't'})},
      {"a message extension is kept as it came", B({0x32, 0x05, 0xb2, 0x06, 0x02, 0x08, 0x01})},
      {"required fields set", B({0x12, 0x09, 0x0a, 0x01, 'n', 0x12, 0x02, 0x08, 0x00, 0x30, 0x01})},
      {"proto2 strings are not checked for UTF-8", B({0x12, 0x03, 0x0a, 0x01, 0xff})},
      {"declared defaults sent explicitly", B({0x0a, 0x04, 0x28, 0x0d, 0x60, 0x01})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto peer = PeerReencode("p2.Everything2", c.bytes);
    // Every input here must be one libprotobuf accepts; otherwise there would be no encoding to
    // compare with.
    ASSERT_TRUE(peer.has_value());
    p2::Everything2 m;
    // DecodeFrom returns the error, so an empty result means success.
    auto err = m.DecodeFrom(AsBytes(c.bytes));
    ASSERT_FALSE(err.has_value()) << err->text();
    // Comparing encodings also covers unrecognised fields, their order and their bytes, which a
    // comparison of declared fields would miss.
    EXPECT_EQ(Bytes(m), *peer) << PeerText("p2.Everything2", c.bytes);
  }
}

TEST(Proto2Test, ReadValuesOfHandMadeInput) {
  p2::Closed c;
  ASSERT_FALSE(
      c.DecodeFrom(AsBytes(B({0x08, 0x02, 0x08, 0x05, 0x1a, 0x03, 0x01, 0x63, 0x00}))).has_value());
  // The second value for the field, 5, is undeclared, so it does not replace the 2 read before it.
  EXPECT_EQ(c.GetOne(), Shade::SHADE_DARK);
  EXPECT_EQ(c.packed, (std::vector<Shade>{Shade::SHADE_LIGHT, Shade::SHADE_ZERO}));
  // The 99 came inside a packed run (key 0x1a) but is kept as a field of its own with the varint
  // key 0x18. The run's length is gone, and the declared 1 and 0 are not repeated here.
  EXPECT_EQ(c.unknown_fields(), B({0x08, 0x05, 0x18, 0x63}));
  p2::Groups g;
  ASSERT_FALSE(
      g.DecodeFrom(AsBytes(B({0x0b, 0x10, 0x07, 0x1b, 0x22, 0x01, 'q', 0x1c, 0x0c}))).has_value());
  ASSERT_NE(g.GetItem(), nullptr);
  EXPECT_EQ(g.GetItem()->GetA(), 7);
  ASSERT_NE(g.GetItem()->GetInner(), nullptr);
  EXPECT_EQ(g.GetItem()->GetInner()->GetS(), "q");
  // End tags belong to their groups and must not be left behind as unrecognised data.
  EXPECT_EQ(g.unknown_fields(), "");
}

// libprotobuf's parse fails when a required field is unset anywhere in the message tree. A field
// sent empty counts as set: 0a 00 gives `name` the value "", so the cases that start with it get
// past `name` and fail on a Leaf instead.
TEST(Proto2Test, MissingRequiredFieldsAreRefusedByBoth) {
  const struct {
    const char* what;
    const char* type;
    std::string bytes;
    // The full name of the field in the message that declares it, not the path that led there. In
    // "two levels down" both Required.name and the id of its leaf are missing, and the outer
    // message's field is the one reported.
    const char* field;
  } kCases[] = {
      {"at the top", "p2.Required", B({0x12, 0x02, 0x08, 0x01}), "reedrpc.test.p2.Required.name"},
      {"in a nested message", "p2.Required", B({0x0a, 0x00, 0x12, 0x00}),
       "reedrpc.test.p2.Leaf.id"},
      {"in a repeated field", "p2.Required", B({0x0a, 0x00, 0x1a, 0x02, 0x08, 0x01, 0x1a, 0x00}),
       "reedrpc.test.p2.Leaf.id"},
      {"in a map value", "p2.Required", B({0x0a, 0x00, 0x22, 0x05, 0x0a, 0x01, 'k', 0x12, 0x00}),
       "reedrpc.test.p2.Leaf.id"},
      {"in a oneof", "p2.Required", B({0x0a, 0x00, 0x2a, 0x00}), "reedrpc.test.p2.Leaf.id"},
      {"two levels down", "p2.Everything2", B({0x12, 0x02, 0x12, 0x00}),
       "reedrpc.test.p2.Required.name"},
      {"under a proto3 message", "p3.UsesProto2", B({0x3a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00}),
       "reedrpc.test.p2.Leaf.id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PeerReencode(c.type, c.bytes).has_value());
    std::optional<ProtoError> err;
    std::string type = c.type;
    // A case with a new type needs a line here too; without one `err` stays empty and the
    // assertion below fails.
    if (type == "p2.Required") err = p2::Required().DecodeFrom(AsBytes(c.bytes));
    if (type == "p2.Everything2") err = p2::Everything2().DecodeFrom(AsBytes(c.bytes));
    if (type == "p3.UsesProto2") err = p3::UsesProto2().DecodeFrom(AsBytes(c.bytes));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ProtoError::Kind::kRequiredField);
    EXPECT_EQ(err->text(), "proto: required field \"" + std::string(c.field) + "\" not set");
  }
  // Nor is such a message encoded, since no reader would take it.
  p2::Required r;
  r.name = "n";
  // Adds one Leaf with no id. The singular `leaf` is also unset, but that is no error: a Leaf's id
  // is demanded just where a Leaf is present.
  r.leaves.resize(1);
  std::string out = "kept";
  auto err = r.EncodeTo(out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->field(), "reedrpc.test.p2.Leaf.id");
  // A refused encoding must leave the caller's buffer as it was, with no partial output.
  EXPECT_EQ(out, "kept");
  // Zero is a value like any other here: assigning it is enough to make the field present.
  r.leaves[0].id = 0;
  EXPECT_FALSE(r.EncodeTo(out).has_value());
}

// A group ends at the end tag with its own field number. 0x14 ends field 2, so it cannot close
// field 1, and 0x0c cannot close field 1 while the inner group 0x1b is open. In the last case 0x0c
// is taken as the varint value of field 2, so the group runs out of bytes with no end tag.
TEST(Proto2Test, MalformedGroupsAreRefusedByBoth) {
  const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"no end", B({0x22, 0x03, 0x0b, 0x10, 0x01})},
      {"the end of another group", B({0x22, 0x02, 0x0b, 0x14})},
      {"an end inside that closes the outer group", B({0x22, 0x03, 0x0b, 0x1b, 0x0c})},
      {"a bad field inside", B({0x22, 0x03, 0x0b, 0x10, 0x0c})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PeerReencode("p2.Everything2", c.bytes).has_value());
    auto err = p2::Everything2().DecodeFrom(AsBytes(c.bytes));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), ProtoError::Kind::kWireFormat);
  }
}

// Groups count toward the nesting bound as messages do: both refuse at the
// same depth.
TEST(Proto2Test, GroupNestingIsBoundedWhereLibprotobufBoundsIt) {
  // Builds from the innermost link outwards, since each length must be known before it is written.
  // One link is 0b 12 00 0c: the group opens, holds an empty `next`, and closes.
  auto nested = [](int links) {
    std::string bytes;  // Chain.link.next, `links` deep: two levels each
    for (int i = 0; i < links; ++i) {
      std::string next = B({0x12});
      size_t n = bytes.size();
      while (n >= 0x80) {
        // Length as a varint, low seven bits first; the cast drops the bits above the byte. Each
        // early link adds four bytes, so after 32 links n is 128 and is written as 80 01.
        next.push_back(static_cast<char>(n | 0x80));
        n >>= 7;
      }
      next.push_back(static_cast<char>(n));
      bytes = B({0x0b}) + next + bytes + B({0x0c});
    }
    return bytes;
  };
  // Values on both sides of the bound, then one far beyond it, which must be refused as an error
  // rather than use up the stack.
  for (int links : {49, 50, 51, 5000}) {
    SCOPED_TRACE(links);
    std::string bytes = nested(links);
    bool ours_ok = !p2::Chain().DecodeFrom(AsBytes(bytes)).has_value();
    EXPECT_EQ(ours_ok, PeerReencode("p2.Chain", bytes).has_value());
    // Each link costs two levels, one for the group and one for the message in it, so 50 links
    // make 100 levels and are accepted, while 51 make 102.
    EXPECT_EQ(ours_ok, links <= 50);
  }
}

TEST(Proto2Test, EnumHelpers) {
  using p2::Shade_IsValid;
  using p2::Shade_Name;
  using p2::Shade_Parse;
  EXPECT_EQ(Shade_Name(Shade::SHADE_DARK), "SHADE_DARK");  // the first of its aliases
  EXPECT_EQ(Shade_Name(Shade::SHADE_NEG), "SHADE_NEG");
  // 3 lies just past the declared numbers; a number without a name gives empty text.
  EXPECT_EQ(Shade_Name(static_cast<Shade>(3)), "");
  Shade s = Shade::SHADE_LIGHT;
  // An alias parses to the number it shares, so SHADE_DIM compares equal to SHADE_DARK although
  // Shade_Name gives back just the latter.
  EXPECT_TRUE(Shade_Parse("SHADE_DIM", &s));
  EXPECT_EQ(s, Shade::SHADE_DARK);
  EXPECT_TRUE(Shade_Parse("SHADE_ZERO", &s));
  EXPECT_EQ(s, Shade::SHADE_ZERO);
  EXPECT_FALSE(Shade_Parse("SHADE_zero", &s));
  EXPECT_FALSE(Shade_Parse("", &s));
  // Failed parses leave the output alone, so it still holds the last value parsed. Names are
  // matched with their case.
  EXPECT_EQ(s, Shade::SHADE_ZERO);
  for (int32_t n : {-4, 0, 1, 2}) EXPECT_TRUE(Shade_IsValid(n)) << n;
  // -1 falls in the gap between the declared -4 and 0, so a check against the minimum and maximum
  // alone would wrongly pass it.
  for (int32_t n : {-5, -1, 3, std::numeric_limits<int32_t>::max()}) {
    EXPECT_FALSE(Shade_IsValid(n)) << n;
  }
  static_assert(p2::Shade_MIN == Shade::SHADE_NEG && p2::Shade_MAX == Shade::SHADE_DARK);
  // Open enums and nested ones have them too, under their flat names.
  EXPECT_EQ(Color_Name(Color::BLUE), "BLUE");
  // Fields of an open enum can hold undeclared numbers, but Color_IsValid still answers for
  // declared ones alone, hence the false for 3.
  EXPECT_TRUE(Color_IsValid(-3));
  EXPECT_FALSE(Color_IsValid(3));
  static_assert(Color_MIN == Color::BLUE && Color_MAX == Color::GREEN);
  Tree_Inner_Kind k{};
  EXPECT_TRUE(Tree_Inner_Kind_Parse("LEAF", &k));
  EXPECT_EQ(k, Tree::Inner::Kind::LEAF);
  EXPECT_EQ(reedrpc::wellknown::FieldDescriptorProto_Type_Name(
                reedrpc::wellknown::FieldDescriptorProto_Type::TYPE_GROUP),
            "TYPE_GROUP");
}

// descriptor.proto is generated like any schema: libprotobuf's own
// descriptors, read by it, encode back to the same bytes.
TEST(Proto2Test, FileDescriptorProtosOfRealSchemasRoundTrip) {
  for (const char* path : {"google/protobuf/descriptor.proto", "lpb/testing/proto/kinds2.proto",
                           "lpb/testing/proto/kinds.proto"}) {
    SCOPED_TRACE(path);
    std::string bytes = reedrpc::testing::PeerFileDescriptor(path);
    // Guards the checks below: an unknown path gives "", which would itself decode as an empty
    // message.
    ASSERT_FALSE(bytes.empty());
    reedrpc::wellknown::FileDescriptorProto file;
    auto err = file.DecodeFrom(AsBytes(bytes));
    ASSERT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(file.GetName(), path);
    EXPECT_FALSE(file.GetMessageType().empty());
    // Byte equality needs the same field order and the same presence as libprotobuf; a field
    // dropped or added for its default value would show here.
    EXPECT_EQ(Bytes(file), bytes);
  }
  reedrpc::wellknown::FileDescriptorProto file;
  ASSERT_FALSE(file.DecodeFrom(AsBytes(reedrpc::testing::PeerFileDescriptor(
                                   "lpb/testing/proto/kinds2.proto")))
                   .has_value());
  const auto& defaults = file.GetMessageType()[0];
  ASSERT_EQ(defaults.GetName(), "Defaults");
  // default_value is text whatever the field's type, so the smallest int32 appears in decimal.
  EXPECT_EQ(defaults.GetField()[0].GetDefaultValue(), "-2147483648");
  EXPECT_EQ(defaults.GetField()[0].GetLabel(),
            reedrpc::wellknown::FieldDescriptorProto_Label::LABEL_OPTIONAL);
  // The leading dot marks a fully qualified type name.
  EXPECT_EQ(file.GetExtension()[0].GetExtendee(), ".google.protobuf.FieldOptions");
  // The runtime's copy of descriptor.proto is in the schema table.
  auto& reg = reedrpc::proto::SchemaRegistry::Global();
  // These lookups use the paths and names of the runtime's own schemas. libprotobuf's copies of
  // the test schemas carry an lpb prefix in path and package, so the two sets do not collide.
  EXPECT_NE(reg.FindFile("google/protobuf/descriptor.proto"), nullptr);
  EXPECT_NE(reg.FindByName("google.protobuf.FieldDescriptorProto.Type"), nullptr);
  EXPECT_NE(reg.FindFile("testing/proto/kinds2.proto"), nullptr);
  // A group also declares a message type, nested where the group is, so it must be found by its
  // full name like any other message.
  EXPECT_NE(reg.FindByName("reedrpc.test.p2.Groups.Item.Inner"), nullptr);
}

}  // namespace
}  // namespace reedrpc::test
