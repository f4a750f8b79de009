// Generated code for a schema that takes the generated code's own names,
// keywords and macro names: it compiles (this file would not build
// otherwise), and what it encodes and decodes agrees with libprotobuf.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "rpc/base/byte_reader.h"
#include "testing/peer_codec.h"
#include "testing/proto/names.pb.h"
#include "testing/proto/names2.pb.h"
#include "testing/proto/names_grpc.pb.h"
#include "testing/test_util.h"

namespace reedrpc::test {
namespace {

namespace n = ::reedrpc::test::names;
using reedrpc::AsBytes;
using reedrpc::testing::Hex;

template <class M>
std::string Bytes(const M& m) {
  std::string out;
  auto error = m.EncodeTo(out);
  EXPECT_FALSE(error.has_value()) << error->text();
  return out;
}

// libprotobuf's reading of `bytes` as `type` of names.proto, or of
// names2.proto for a type "names2.T".
std::optional<std::string> Peer(std::string_view type, std::string_view bytes) {
  bool second = type.starts_with("names2.");
  return reedrpc::testing::PeerReencodeFromSource(
      RP_SOURCE_DIR, second ? "testing/proto/names2.proto" : "testing/proto/names.proto",
      "reedrpc.test." + std::string(second ? "" : "names.") + std::string(type), bytes);
}

// Ours encodes the bytes libprotobuf makes of them, and reads them back to
// an equal message.
template <class M>
void ExpectRoundTrip(const M& m, std::string_view type) {
  std::string ours = Bytes(m);
  auto peer = Peer(type, ours);
  ASSERT_TRUE(peer.has_value()) << "libprotobuf refused " << Hex(ours);
  EXPECT_EQ(Hex(*peer), Hex(ours));
  M back;
  ASSERT_FALSE(back.DecodeFrom(AsBytes(*peer)).has_value());
  EXPECT_TRUE(back == m);
}

TEST(NamesTest, FieldsNamedLikeTheCodesOwnRoundTrip) {
  const std::pair<const char*, std::function<void()>> kCases[] = {
      // A field named like the encoder's size local, before a string.
      {"R",
       [] {
         n::R r;
         r.m.Mutable().n = 300;
         r.m->s = std::string(100, 's');
         ExpectRoundTrip(r, "R");
       }},
      {"OptionalN",
       [] {
         n::OptionalN o;
         o.n = 300;
         o.s = "after";
         ExpectRoundTrip(o, "OptionalN");
         o.n = 0;  // present though zero
         ExpectRoundTrip(o, "OptionalN");
       }},
      {"Node",
       [] {
         n::Node node;
         node.depth = -5;
         node.children.resize(2);
         node.children[1].depth = INT_MIN;
         ExpectRoundTrip(node, "Node");
       }},
      {"Own",
       [] {
         n::Own o;
         o.kFullName_ = 1;
         o.unknown_fields_ = "u";
         o.EncodeTo_ = 3;
         o.DecodeFrom_ = 4;
         o.Reset_ = 5;
         o.EncodedSize_ = 6;
         o.CachedEncodedSize_ = 7;
         o.Write_ = 8;
         o.MergeWire_ = 9;
         o.unknown__ = "unknown";
         o.cached_size__ = 11;
         o.key = "k";
         o.in = "i";
         o.step = 14;
         o.p = std::string("\0\xff", 2);
         o.out = 16;
         o.bytes = "b";
         o.v = {1, -1, 300};
         o.m.Mutable().n = 19;
         o.a = 20;
         o.b = 21;
         o.depth = 22;
         o.rp_n_ = "rp";
         o.rp_key_ = 24;
         o.rp_in_ = 25;
         o.rp_depth = 26;
         o.Own_ = 27;
         o.cc = 28;
         o.ctx = 29;
         o.opts = 30;
         o.rp_p_ = 31;
         o.rp_v_ = 32;
         o.rp_m_ = 33;
         o.rp_empty_ = 34;
         o.rp_error_ = 35;
         o.rp_state_ = 36;
         ExpectRoundTrip(o, "Own");
         EXPECT_EQ(o.GetKey(), "k");
         EXPECT_EQ(o.GetDepth(), 22);
         EXPECT_EQ(n::GetRpError(&o), 35);
         EXPECT_EQ(n::GetKey(static_cast<const n::Own*>(nullptr)), "");
       }},
      {"Macro",
       [] {
         n::Macro m;
         m.linux_ = 1;
         m.unix_ = "2";
         m.errno_ = {3, 4};
         m.assert_ = {{"a", 1}, {"b", 2}};
         m.EOF_.Mutable().n = 5;
         m.NULL_ = 0;
         m.major_ = 7;
         m.minor_ = 8;
         m.stdin_ = "in";
         m.stdout_ = "out";
         m.stderr_ = "err";
         m.INT_MAX_ = INT_MAX;
         m.EINTR_ = 13;
         m.class_ = 14;
         m.new_ = "new";
         m.std = 16;
         m.reedrpc = 17;
         m.uint8_t = 18;
         m.offsetof_ = n::Macros::linux_;
         m.SetThis("this");
         m.rp_n_[1].SetDelete(20);
         ExpectRoundTrip(m, "Macro");
         EXPECT_EQ(m.GetIntCase(), n::Macro::IntCase::kThis);
         EXPECT_EQ(m.GetRpN().at(1).GetDelete(), 20);
       }},
      {"Meet",
       [] {
         n::Meet m;
         m.foo = 1;
         m.GetFoo_ = 2;
         m.kind_case = 3;
         m.SetNotSet(4);
         m.SetX(7);
         m.SetY(8);
         m.MutableSelf().SetKey("inner");
         ExpectRoundTrip(m, "Meet");
         EXPECT_EQ(m.GetFoo(), 1);
         EXPECT_EQ(m.GetGetFoo(), 2);
         EXPECT_EQ(m.GetKindCase(), 3);
         EXPECT_EQ(m.GetKindCase_(), n::Meet::KindCase::kNotSet_);
         EXPECT_EQ(m.GetSelf()->GetKindCase_(), n::Meet::KindCase::kKey);
         EXPECT_EQ(m.GetUnknownCase(), n::Meet::UnknownCase::kX);
       }},
      {"Outer",
       [] {
         n::Outer o;
         o.inner.Mutable().key = 1;
         o.inner->p["x"].key = 2;
         o.flat.Mutable().depth = "flat";
         o.reset = static_cast<n::Outer::Reset_>(9);
         o.in["y"].p["z"].key = 3;
         o.step.Mutable().seconds = 4;
         ExpectRoundTrip(o, "Outer");
         static_assert(std::is_same_v<n::Outer::Inner, n::Outer_Inner_>);
       }},
      {"types named like generated names",
       [] {
         n::SchemaDescriptor s;
         s.d.Mutable().codec.Mutable().n = 1;
         ExpectRoundTrip(s, "SchemaDescriptor");
         n::INT_MAX_ i;
         i.u.Mutable().x = 2;
         ExpectRoundTrip(i, "INT_MAX");
         n::HasX h;
         h.x = 3;
         h.get.Mutable();
         ExpectRoundTrip(h, "HasX");
         EXPECT_EQ(n::GetX_(&h), 3);
       }},
      // Proto2 lets names differ only in case or a trailing underscore.
      {"names2.Case",
       [] {
         namespace n2 = ::reedrpc::test::names2;
         n2::Case c;
         c.foo = 1;
         c.Foo = 2;
         c.NULL_ = 3;
         c.NULL__ = 4;
         c.MissingRequired_ = 5;
         c.group.Mutable().rp_missing_ = 8;
         ExpectRoundTrip(c, "names2.Case");
         EXPECT_EQ(c.GetFoo_(), 2);
         EXPECT_EQ(c.GetNULL_(), 4);
         EXPECT_EQ(c.GetColorName(), n2::Color::linux_);  // the declared default
         EXPECT_EQ(n2::Color_Name_(n2::Color::linux_), "linux");
         EXPECT_TRUE(n2::Color_IsValid_(1));
         c.MissingRequired_.reset();
         n2::Color_IsValid holder;
         holder.case_ = c;
         std::string out;
         auto error = holder.EncodeTo(out);
         ASSERT_TRUE(error.has_value());
         EXPECT_EQ(error->text(),
                   "proto: required field \"reedrpc.test.names2.Case.MissingRequired\" not set");
       }},
  };
  for (const auto& [name, run] : kCases) {
    SCOPED_TRACE(name);
    run();
  }
}

// A Node that sets depth to the lowest int32, then nests `levels` Nodes,
// each the first child of the one before: written top-down, each child's
// length worked out from the innermost (empty) one.
std::string DeepNodes(size_t levels) {
  std::vector<size_t> length(levels, 0);
  for (size_t i = levels - 1; i-- > 0;) {
    length[i] = 1 + reedrpc::proto::codec::VarintSize(length[i + 1]) + length[i + 1];
  }
  std::string out = "\x08";
  reedrpc::proto::AppendVarint(out, reedrpc::proto::codec::ZigZag32(INT_MIN));
  for (size_t i = 0; i < levels; ++i) {
    out += '\x12';
    reedrpc::proto::AppendVarint(out, length[i]);
  }
  return out;
}

// The depth field is the message's, never the decoder's nesting count: a
// hostile depth cannot lift the bound, and deep input is refused where
// libprotobuf refuses it.
TEST(NamesTest, AFieldNamedDepthNeitherLosesItsValueNorLiftsTheNestingBound) {
  n::Node node;
  ASSERT_FALSE(node.DecodeFrom(AsBytes(DeepNodes(3))).has_value());
  EXPECT_EQ(node.GetDepth(), INT_MIN);
  ASSERT_EQ(node.children.size(), 1u);
  ASSERT_EQ(node.children[0].children.size(), 1u);

  const size_t kLevels[] = {99, 100, 101, 200000};
  for (size_t levels : kLevels) {
    SCOPED_TRACE(levels);
    std::string bytes = DeepNodes(levels);
    bool peer_reads = Peer("Node", bytes).has_value();
    auto error = node.DecodeFrom(AsBytes(bytes));
    EXPECT_EQ(!error.has_value(), peer_reads);
    if (error) EXPECT_EQ(*error, reedrpc::proto::ProtoError::WireFormat());
  }
  EXPECT_GT(DeepNodes(200000).size(), 790000u);  // the size a hostile service sends
}

// A lower-case service, a method named like the client's connection, and a
// service whose interface name a message already has.
TEST(NamesTest, ClientsOfServicesWhoseNamesMeetOthers) {
  static_assert(std::is_abstract_v<n::echoClient>);
  static_assert(std::is_base_of_v<n::echoClient, n::echoClient_>);
  static_assert(std::is_base_of_v<n::FooClient_, n::fooClient>);
  EXPECT_EQ(n::echoClient::kccMethod, "/reedrpc.test.names.echo/cc");
  EXPECT_EQ(n::echoClient::kkCcMethodMethod, "/reedrpc.test.names.echo/kCcMethod");
  auto client = n::NewechoClient(nullptr);
  EXPECT_NE(client, nullptr);
  EXPECT_EQ(n::NewFooClient_(nullptr)->kCallMethod, "/reedrpc.test.names.Foo/Call");
  EXPECT_EQ(n::kSchemaPath_, "testing/proto/names.proto");
}

}  // namespace
}  // namespace reedrpc::test
