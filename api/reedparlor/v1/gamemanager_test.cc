/*
 * Checks the messages' wire form against hand-written bytes, the schema table against the expected
 * names, and both against protoc. Encode and decode cases are mostly tables of byte strings built
 * with B, with SCOPED_TRACE naming the row that fails. The schema tests share the process-wide
 * registry filled before main, and expect their attempts to add to it to be refused. The last two
 * tests run protoc through RunCommand and keep scratch files under RP_BINARY_DIR.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/base/byte_reader.h"
#include "rpc/proto/schema.h"
#include "testing/test_util.h"

namespace gamemanagerpb {
namespace {

using reedrpc::AsBytes;
using reedrpc::testing::RunCommand;
using Kind = ProtoError::Kind;

// Taking ints lets one list mix characters with values above 0x7f without narrowing errors. Zero
// bytes are kept, where a plain string literal would end at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(EncodeTest, WireFormOfEachMessage) {
  CreateGameRequest pig, highlow, empty, nul, long_kind;
  pig.kind = "pig";
  highlow.kind = "highlow";
  // The length is given because construction from a bare literal would stop at the NUL and leave
  // just "a".
  nul.kind = std::string("a\0b", 3);
  long_kind.kind = std::string(300, 'k');
  CreateGameResponse both, id_only;
  both.id = "abc";
  both.name = "xyz";
  id_only.id = "abc";
  PlayOnceRequest play, play_empty;
  play.id = "abc";
  PlayOnceResponse outcome;
  outcome.outcome = "rolled 4";

  // Lengths are varints, seven bits a byte with the low bits first. For 300 the low seven bits are
  // 0x2c, sent as 0xac with the continuation bit, and 300 >> 7 leaves 0x02. An empty text writes
  // neither key nor length, so an empty message and an absent one both give zero bytes.
  const struct {
    const char* what;
    const reedrpc::proto::Message* m;
    std::string want;
  } kCases[] = {
      {"pig", &pig, B({0x0a, 0x03, 'p', 'i', 'g'})},
      {"highlow", &highlow, B({0x0a, 0x07, 'h', 'i', 'g', 'h', 'l', 'o', 'w'})},
      {"empty kind", &empty, ""},
      {"NUL kept", &nul, B({0x0a, 0x03, 'a', 0x00, 'b'})},
      {"300 bytes", &long_kind, B({0x0a, 0xac, 0x02}) + std::string(300, 'k')},
      {"id then name", &both, B({0x0a, 0x03, 'a', 'b', 'c', 0x12, 0x03, 'x', 'y', 'z'})},
      {"empty name left out", &id_only, B({0x0a, 0x03, 'a', 'b', 'c'})},
      {"play", &play, B({0x0a, 0x03, 'a', 'b', 'c'})},
      {"play empty id", &play_empty, ""},
      {"outcome", &outcome, B({0x0a, 0x08}) + "rolled 4"},
      {"absent message", nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Encoded e = Encode(c.m);
    EXPECT_FALSE(e.error.has_value());
    EXPECT_EQ(e.bytes, c.want);
  }
}

TEST(EncodeTest, InvalidUtf8FailsWithNoOutput) {
  // In turn: a byte that UTF-8 never uses, an overlong form of NUL, the surrogate U+D800, and a
  // three-byte sequence cut off after its lead byte.
  for (std::string bad : {B({0xff}), B({0xc0, 0x80}), B({0xed, 0xa0, 0x80}), B({'o', 'k', 0xe2})}) {
    CreateGameRequest req;
    req.kind = bad;
    Encoded e = Encode(&req);
    // This must be an ASSERT, since the next line dereferences the error.
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(e.error->text(), "string field contains invalid UTF-8");
    EXPECT_TRUE(e.bytes.empty());
  }
  CreateGameResponse resp;  // the bad field need not be the first
  resp.id = "ok";
  resp.name = B({0xff});
  EXPECT_TRUE(Encode(&resp).error.has_value());
}

TEST(EncodeTest, UnknownFieldsFollowTheDeclaredOnes) {
  CreateGameResponse m;
  // 0x18 is field 3 as a varint (3 << 3 | 0), which this message does not declare. It arrives
  // before id but is written after it, so decoding and encoding again can change the byte order.
  ASSERT_FALSE(m.DecodeFrom(AsBytes(B({0x18, 0x01, 0x0a, 0x01, 'a'}))).has_value());
  EXPECT_EQ(Encode(&m).bytes, B({0x0a, 0x01, 'a', 0x18, 0x01}));
}

// A row without an error must decode, and its last three texts are then compared. A row with an
// error may stop after the kind, as the defaults fill the rest.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::optional<Kind> error = std::nullopt;
  std::string id = "", name = "", unknown = "";
};

// A key byte is the field number << 3 plus the wire type. So 0x08 is field 1 sent as a varint, not
// as text, and 0x19 and 0x1d are field 3 as fixed64 and fixed32. 0x1b opens group 3 and 0x1c
// closes it, while 0x0c closes group 1, which no row has opened.
TEST(DecodeTest, CreateGameResponseCases) {
  // Varints may be padded: 0x83 0x00 is still length 3, and 0x98 0x00 is still key 0x18, which is
  // kept in its one-byte form. Nine varint bytes carry 63 bits, so the tenth has room for a single
  // bit, and 0x02 there would overflow 64.
  const DecodeCase kCases[] = {
      {"empty input", "", {}, "", "", ""},
      {"name before id", B({0x12, 3, 'x', 'y', 'z', 0x0a, 3, 'a', 'b', 'c'}), {}, "abc", "xyz", ""},
      {"last occurrence wins", B({0x0a, 1, 'a', 0x0a, 1, 'b'}), {}, "b", "", ""},
      {"wrong wire type kept as unknown", B({0x08, 0x05, 0x0a, 1, 'a'}), {}, "a", "", B({0x08, 5})},
      {"field 3 length-delimited", B({0x1a, 1, 'x'}), {}, "", "", B({0x1a, 1, 'x'})},
      {"field 3 varint", B({0x18, 1}), {}, "", "", B({0x18, 1})},
      {"two-byte length", B({0x0a, 0x83, 0x00, 'a', 'b', 'c'}), {}, "abc", "", ""},
      {"long key re-encoded short", B({0x98, 0x00, 0x07}), {}, "", "", B({0x18, 0x07})},
      {"fixed64 and fixed32",
       B({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x1d, 1, 2, 3, 4}),
       {},
       "",
       "",
       B({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x1d, 1, 2, 3, 4})},
      {"empty group", B({0x1b, 0x1c}), {}, "", "", B({0x1b, 0x1c})},
      {"group holding a string",
       B({0x1b, 0x0a, 1, 'q', 0x1c}),
       {},
       "",
       "",
       B({0x1b, 0x0a, 1, 'q', 0x1c})},
      {"length beyond the end", B({0x0a, 3, 'a', 'b'}), Kind::kWireFormat},
      {"key without value", B({0x0a}), Kind::kWireFormat},
      {"field number 0", B({0x00}), Kind::kWireFormat},
      {"end group at top", B({0x0c}), Kind::kWireFormat},
      {"wire type 7", B({0x0f}), Kind::kWireFormat},
      {"wire type 6", B({0x0e}), Kind::kWireFormat},
      {"group closed under another number", B({0x1b, 0x0c}), Kind::kWireFormat},
      {"unterminated group", B({0x1b}), Kind::kWireFormat},
      {"truncated varint", B({0x18, 0x80}), Kind::kWireFormat},
      {"truncated fixed32", B({0x1d, 1, 2}), Kind::kWireFormat},
      {"tenth key byte above 01", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       Kind::kWireFormat},
      {"invalid UTF-8 in id", B({0x0a, 1, 0xff}), Kind::kInvalidUtf8},
      {"invalid UTF-8 in name", B({0x12, 2, 0xc0, 0x80}), Kind::kInvalidUtf8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CreateGameResponse m;
    m.id = "stale";  // decoding replaces, never merges
    auto err = m.DecodeFrom(AsBytes(c.bytes));
    if (c.error) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind(), *c.error);
      // What a failed decode leaves in the texts is not pinned down here.
      continue;
    }
    ASSERT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(m.GetId(), c.id);
    EXPECT_EQ(m.GetName(), c.name);
    EXPECT_EQ(m.unknown_fields(), c.unknown);
  }
}

// 0x12 is name in CreateGameResponse but undeclared here, so it must land in the unknown bytes
// while the later field 1 is still read. Reset then has to empty both.
TEST(DecodeTest, OtherMessagesDeclareOnlyFieldOne) {
  PlayOnceResponse r;
  ASSERT_FALSE(r.DecodeFrom(AsBytes(B({0x12, 1, 'x', 0x0a, 2, 'o', 'k'}))).has_value());
  EXPECT_EQ(r.GetOutcome(), "ok");
  EXPECT_EQ(r.unknown_fields(), B({0x12, 1, 'x'}));
  r.Reset();
  EXPECT_EQ(r.GetOutcome(), "");
  EXPECT_EQ(r.unknown_fields(), "");
}

TEST(AccessorTest, AbsentMessageGivesEmptyText) {
  EXPECT_EQ(GetKind(static_cast<const CreateGameRequest*>(nullptr)), "");
  // GetId is overloaded on two message types, so a bare nullptr would be ambiguous; the cast picks
  // one.
  EXPECT_EQ(GetId(static_cast<const CreateGameResponse*>(nullptr)), "");
  EXPECT_EQ(GetName(static_cast<const CreateGameResponse*>(nullptr)), "");
  EXPECT_EQ(GetId(static_cast<const PlayOnceRequest*>(nullptr)), "");
  EXPECT_EQ(GetOutcome(static_cast<const PlayOnceResponse*>(nullptr)), "");
  CreateGameResponse m;
  m.id = "g1";
  EXPECT_EQ(GetId(&m), "g1");
}

TEST(SchemaTest, RegisteredBeforeMainUnderPathAndNames) {
  auto& reg = reedrpc::proto::SchemaRegistry::Global();
  const auto* file = reg.FindFile(std::string(kSchemaPath));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package, "reedparlor.v1");
  EXPECT_EQ(file->syntax, "proto3");
  // The size checks are ASSERTs because the lines after them index into these lists.
  ASSERT_EQ(file->messages.size(), 4u);
  EXPECT_EQ(file->messages[0].full_name, CreateGameRequest::kFullName);
  EXPECT_EQ(file->messages[1].full_name, CreateGameResponse::kFullName);
  EXPECT_EQ(file->messages[2].full_name, PlayOnceRequest::kFullName);
  EXPECT_EQ(file->messages[3].full_name, PlayOnceResponse::kFullName);
  ASSERT_EQ(file->messages[1].fields.size(), 2u);
  EXPECT_EQ(file->messages[1].fields[1].name, "name");
  EXPECT_EQ(file->messages[1].fields[1].number, 2);
  EXPECT_EQ(file->messages[1].fields[1].json_name, "name");
  ASSERT_EQ(file->services.size(), 1u);
  EXPECT_EQ(file->services[0].full_name, "reedparlor.v1.GameManager");
  ASSERT_EQ(file->services[0].methods.size(), 2u);
  EXPECT_EQ(file->services[0].methods[0].path, "/reedparlor.v1.GameManager/CreateGame");
  EXPECT_EQ(file->services[0].methods[1].path, "/reedparlor.v1.GameManager/PlayOnce");
  // Methods are found by their dotted full name, not by the slashed call path, and the lookup
  // gives the file that declares them.
  EXPECT_EQ(reg.FindByName("reedparlor.v1.GameManager.PlayOnce"), file);
  EXPECT_EQ(reg.FindByName("reedparlor.v1.PlayOnceResponse"), file);
}

TEST(SchemaTest, SecondEntryUnderATakenNameIsRefused) {
  auto& reg = reedrpc::proto::SchemaRegistry::Global();
  auto err = reg.Register(SchemaDescriptor());
  ASSERT_TRUE(err.has_value());
  // The same messages under another path are refused too.
  std::string renamed(reedrpc::AsText(SchemaDescriptor()));
  size_t at = renamed.find("gamemanager.proto");
  ASSERT_NE(at, std::string::npos);
  // The new text is as long as the old, so the length prefixes inside the serialized descriptor
  // stay right and the bytes still parse.
  renamed.replace(at, 4, "GAME");
  err = reg.Register(AsBytes(renamed));
  ASSERT_TRUE(err.has_value());
  // Naming a symbol of the package shows that the clash was over the names, as the path is now
  // new.
  EXPECT_NE(err->find("reedparlor.v1."), std::string::npos) << *err;
  // A refused entry must not leave its path behind in the table.
  EXPECT_EQ(reg.FindFile("api/reedparlor/v1/GAMEmanager.proto"), nullptr);
}

// The embedded bytes describe the same file as protoc makes of the schema.
TEST(SchemaTest, EmbeddedDescriptorMatchesProtoc) {
  std::string set_path = std::string(RP_BINARY_DIR) + "/gamemanager_set.pb";
  // protoc records the path relative to the import root as the file's name, so it has to run from
  // the source directory for that name to equal kSchemaPath. 2>&1 puts its complaints into the
  // failure message below.
  std::string cmd = std::string("cd ") + RP_SOURCE_DIR +
                    " && protoc -I. --descriptor_set_out=" + set_path +
                    " api/reedparlor/v1/gamemanager.proto 2>&1";
  std::string out = RunCommand(cmd);
  std::ifstream f(set_path, std::ios::binary);
  ASSERT_TRUE(f.good()) << "protoc failed: " << out;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string set = ss.str();
  // A FileDescriptorSet with one file: 0A <length> <FileDescriptorProto>.
  std::string want = std::string(1, '\x0a');
  std::string file(reedrpc::AsText(SchemaDescriptor()));
  size_t n = file.size();
  // Writes the size as a varint. A size of 600, for example, gives 0xd8 (600 & 0x7f is 0x58, plus
  // the continuation bit) and then 600 >> 7, which is 0x04.
  while (n >= 0x80) {
    want.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  want.push_back(static_cast<char>(n));
  EXPECT_EQ(set, want + file);
}

// protoc, an independent implementation, reads what we encode and encodes
// what we read.
TEST(CrossCheckTest, ProtocAgreesWithOurWireForm) {
  std::string dir = std::string(RP_SOURCE_DIR);
  // The texts cover a plain word, an empty id that is left out, a length needing two varint bytes,
  // two- and three-byte UTF-8 characters, and a control character that the text form has to carry.
  const std::string texts[] = {"pig", "", std::string(5000, 'L'), "caf\xc3\xa9 \xe2\x82\xac",
                               "tab\there"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 20));
    CreateGameResponse m;
    m.id = t;
    m.name = "n-" + t;
    Encoded e = Encode(&m);
    ASSERT_FALSE(e.error.has_value());
    std::string bin = std::string(RP_BINARY_DIR) + "/cross.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before protoc opens it.
    std::ofstream(bin, std::ios::binary) << e.bytes;
    std::string decoded = RunCommand("cd " + dir +
                                     " && protoc -I. --decode=reedparlor.v1.CreateGameResponse "
                                     "api/reedparlor/v1/gamemanager.proto < " +
                                     bin);
    // Re-encode protoc's text form with protoc and decode that with ours.
    std::string txt = std::string(RP_BINARY_DIR) + "/cross.txt";
    std::ofstream(txt) << decoded;
    std::string again = RunCommand("cd " + dir +
                                   " && protoc -I. --encode=reedparlor.v1.CreateGameResponse "
                                   "api/reedparlor/v1/gamemanager.proto < " +
                                   txt);
    CreateGameResponse back;
    ASSERT_FALSE(back.DecodeFrom(AsBytes(again)).has_value()) << decoded;
    EXPECT_EQ(back.id, t);
    EXPECT_EQ(back.name, "n-" + t);
    // Equal bytes, not just equal texts: both sides must write the fields in number order, use the
    // shortest lengths and leave out an empty id.
    EXPECT_EQ(again, e.bytes);
  }
}

}  // namespace
}  // namespace gamemanagerpb
