// Random messages of every message type of the grpc-proto schemas, made by
// libprotobuf from the descriptors, go through our generated classes: what
// we decode and encode again must be libprotobuf's deterministic bytes, and
// libprotobuf must read it back to the same message.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "table.h"

namespace reedrpc::schemas {
namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

// The index of each message goes into its seed, so raising this number adds messages and leaves
// the earlier ones as they were.
constexpr int kMessagesPerType = 300;
// Deep enough for messages in messages in maps; recursive types stop here.
constexpr int kMaxDepth = 4;
// Inclusive, so a repeated field gets 0 to 4 elements. A map may end up with fewer than were
// drawn, because duplicate keys are dropped.
constexpr int kMaxRepeated = 4;

// Without the variable the seed is fixed, so ordinary runs repeat the same messages. Base 0 lets
// strtoull accept decimal, 0x hexadecimal and leading-zero octal, and text that is no number gives
// 0.
uint64_t BaseSeed() {
  const char* env = std::getenv("RP_SCHEMAS_SEED");
  return env != nullptr ? std::strtoull(env, nullptr, 0) : 20240611;
}

// FNV-1a, so each type gets messages of its own whatever the table's order.
uint64_t NameHash(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  // The cast to uint8_t keeps a negative char from being sign-extended into the upper bits. The
  // product wraps modulo 2^64, as the hash intends.
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// The schemas' descriptors as protoc wrote them, for DynamicMessage.
class Schemas {
 public:
  // The object is never deleted, so the descriptors and prototypes handed out stay valid until the
  // process exits, whatever the order of static destruction.
  static Schemas& Get() {
    static Schemas* schemas = new Schemas();
    return *schemas;
  }
  const pb::Descriptor* Find(std::string_view name) const {
    return pool_.FindMessageTypeByName(std::string(name));
  }
  // A dynamic message must not outlive the factory that made its prototype, which holds here
  // because the singleton is never destroyed.
  std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }
  const std::vector<const pb::Descriptor*>& Messages() const { return messages_; }

 private:
  Schemas() {
    std::ifstream in(RP_SCHEMAS_DESCRIPTORS, std::ios::binary);
    pb::FileDescriptorSet set;
    if (!set.ParseFromIstream(&in)) std::abort();
    for (const pb::FileDescriptorProto& file : set.file()) {
      // BuildFile fails when an import is not in the pool yet, so the set has to list each file
      // after the files it depends on.
      const pb::FileDescriptor* fd = pool_.BuildFile(file);
      if (fd == nullptr) std::abort();
      for (int i = 0; i < fd->message_type_count(); ++i) Collect(fd->message_type(i));
    }
  }
  void Collect(const pb::Descriptor* d) {
    // Map entry types are synthesized by protoc for map fields and are no messages of the schema,
    // so they stay out of the list that the table is checked against.
    if (d->options().map_entry()) return;
    messages_.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i));
  }

  pb::DescriptorPool pool_;
  // Takes the address of pool_, so it is declared after the pool and destroyed before it.
  pb::DynamicMessageFactory factory_{&pool_};
  std::vector<const pb::Descriptor*> messages_;
};

// Serializes with map entries in sorted key order, so that equal messages give equal bytes and can
// be compared as strings.
std::string Deterministic(const pb::Message& m) {
  std::string out;
  {
    // The streams hand back unused buffer space when they are destroyed, so the inner scope has to
    // close before out is returned.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

// Fills a message through reflection from its descriptor alone. NaN is never
// chosen: it equals nothing, not even itself, so the two sides could not be
// compared as messages.
class Filler {
 public:
  // The same seed gives the same message with a given standard library; the distributions'
  // algorithms are left to the implementation and may differ elsewhere.
  explicit Filler(uint64_t seed) : rng_(seed) {}

  // Works in two passes. Ordinary fields are each filled with a chance of 3 in 4, then each real
  // oneof gets at most one member. The depth is 0 for the outermost message and grows by one with
  // every nested message.
  void Fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    if (d->full_name() == "google.protobuf.Any") return FillAny(m, depth);
    for (int i = 0; i < d->field_count(); ++i) {
      const Field* f = d->field(i);
      // Proto3 optional fields sit in a synthetic oneof, for which real_containing_oneof is null,
      // so they are handled in this pass like plain fields.
      if (f->real_containing_oneof() != nullptr || !Chance(3, 4)) continue;
      // Must be tested before is_repeated, which is true for map fields as well.
      if (f->is_map()) {
        AddEntries(m, f, Pick(0, kMaxRepeated), depth);
      } else if (f->is_repeated()) {
        for (int n = Pick(0, kMaxRepeated); n > 0; --n) Add(m, f, depth);
      } else {
        Set(m, f, depth);
      }
    }
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      // One member is drawn per oneof, since setting a second would clear the first. Synthetic
      // ones were covered by the first pass.
      if (!o->is_synthetic() && Chance(4, 5))
        Set(m, o->field(Pick(0, o->field_count() - 1)), depth);
    }
  }

 private:
  // An Any holds a random message of one of the schemas' types, so that
  // libprotobuf compares what it holds.
  void FillAny(pb::Message& any, int depth) {
    // At the limit the Any stays empty. An Any may draw a type that contains another Any, so this
    // check is what ends the recursion.
    if (depth >= kMaxDepth) return;
    const std::vector<const pb::Descriptor*>& types = Schemas::Get().Messages();
    const pb::Descriptor* d = types[Pick(0, static_cast<int>(types.size()) - 1)];
    std::unique_ptr<pb::Message> inner = Schemas::Get().New(d);
    Fill(*inner, depth + 1);
    const pb::Reflection* r = any.GetReflection();
    // The part after the slash must be the full type name, by which libprotobuf finds the
    // descriptor when it compares the contents.
    r->SetString(&any, any.GetDescriptor()->FindFieldByName("type_url"),
                 "type.googleapis.com/" + d->full_name());
    r->SetString(&any, any.GetDescriptor()->FindFieldByName("value"), Deterministic(*inner));
  }

  // A map entry's key as text, to keep the keys of one map distinct: with
  // two entries of one key, libprotobuf writes both.
  static std::string MapKey(const pb::Message& entry) {
    const pb::Reflection* r = entry.GetReflection();
    const Field* key = entry.GetDescriptor()->map_key();
    // Protobuf allows only integer, bool and string keys, so the default case is a string.
    switch (key->cpp_type()) {
      case Field::CPPTYPE_INT32:
        return std::to_string(r->GetInt32(entry, key));
      case Field::CPPTYPE_INT64:
        return std::to_string(r->GetInt64(entry, key));
      case Field::CPPTYPE_UINT32:
        return std::to_string(r->GetUInt32(entry, key));
      case Field::CPPTYPE_UINT64:
        return std::to_string(r->GetUInt64(entry, key));
      case Field::CPPTYPE_BOOL:
        return std::to_string(r->GetBool(entry, key));
      default:
        return r->GetString(entry, key);
    }
  }

  // Entries are added through reflection as repeated messages. At the depth limit a map can still
  // get entries, but Set then leaves their message values out, so the recursion ends.
  void AddEntries(pb::Message& m, const Field* f, int n, int depth) {
    const pb::Reflection* r = m.GetReflection();
    std::set<std::string> keys;
    for (; n > 0; --n) {
      pb::Message* entry = r->AddMessage(&m, f);
      Fill(*entry, depth + 1);
      // The key is known only after Fill, so the entry is added first and taken back if its key
      // was seen. Entries whose key field was skipped share the default key, and only the first of
      // them stays.
      if (!keys.insert(MapKey(*entry)).second) r->RemoveLast(&m, f);
    }
  }

  // Both bounds of Pick are inclusive: Chance(3, 4) draws from 1 to 4 and holds for 1, 2 and 3.
  bool Chance(int n, int of) { return Pick(1, of) <= n; }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // A shift of 57 leaves 7 bits, a one-byte varint. The shift stops at 63 because shifting a
  // 64-bit value by 64 is undefined.
  uint64_t Bits() {
    // Short and long varints alike: a random number of the low bits.
    return rng_() >> Pick(0, 63);
  }

  template <class T>
  T Integer() {
    using L = std::numeric_limits<T>;
    // For int32_t the last edge is 1073741823 + 1 = 2^30, and for uint32_t it is 2^31. In unsigned
    // types -1 becomes the maximum and min() is 0, so those two values come up twice as often.
    const T kEdges[] = {0,        1,        static_cast<T>(-1),
                        L::min(), L::max(), static_cast<T>(L::max() / 2 + 1)};
    if (Chance(1, 2)) return kEdges[Pick(0, std::size(kEdges) - 1)];
    T v = static_cast<T>(Bits());
    return Chance(1, 4) ? static_cast<T>(-v) : v;
  }

  template <class T>
  T Real() {
    using L = std::numeric_limits<T>;
    // For floating types min() is the smallest positive normal value, so lowest() is needed for
    // the most negative one. Negative zero equals zero but has other bits, which an encoder must
    // keep.
    const T kEdges[] = {0,
                        -0.0,
                        1,
                        -1.5,
                        L::min(),
                        L::max(),
                        L::lowest(),
                        L::denorm_min(),
                        L::infinity(),
                        -L::infinity(),
                        L::epsilon()};
    if (Chance(1, 2)) return kEdges[Pick(0, std::size(kEdges) - 1)];
    return std::uniform_real_distribution<T>(-1e6, 1e6)(rng_);
  }

  // Valid UTF-8 of one to four bytes a code point, NUL and the last code
  // points before and after the surrogates included.
  std::string Text() {
    // One range per encoded length, except that the three-byte range is split in two to leave out
    // the surrogates d800 to dfff, which are not valid in UTF-8.
    static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
        {0x0, 0x7f}, {0x80, 0x7ff}, {0x800, 0xd7ff}, {0xe000, 0xffff}, {0x10000, 0x10ffff}};
    std::string s;
    for (int n = Pick(0, 12); n > 0; --n) {
      auto [lo, hi] = kRanges[Pick(0, std::size(kRanges) - 1)];
      // One draw in four takes an end of the range, where the encoded length changes; the rest are
      // uniform within it.
      uint32_t c = Chance(1, 4) ? (Chance(1, 2) ? lo : hi)
                                : std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
      AppendUtf8(s, c);
    }
    return s;
  }

  // The caller must pass a valid code point, as nothing is checked here. For example, d7ff takes
  // the three-byte branch and gives ed 9f bf.
  static void AppendUtf8(std::string& s, uint32_t c) {
    auto put = [&](uint32_t b) { s.push_back(static_cast<char>(b)); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xc0 | (c >> 6));
      put(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      put(0xe0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3f));
      put(0x80 | (c & 0x3f));
    } else {
      put(0xf0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3f));
      put(0x80 | ((c >> 6) & 0x3f));
      put(0x80 | (c & 0x3f));
    }
  }

  // Any byte values at all, so the result is usually not valid UTF-8 and suits only bytes fields.
  std::string Bytes() {
    std::string s(Pick(0, 16), '\0');
    for (char& c : s) c = static_cast<char>(Pick(0, 255));
    return s;
  }

  // A declared number, or for an open enum sometimes any number at all.
  int EnumNumber(const pb::EnumDescriptor* e) {
    // Proto2 enums are closed: libprotobuf puts an undeclared number among the unknown fields when
    // parsing, so only declared numbers are drawn for them.
    bool open = e->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
    if (open && Chance(1, 4)) return Integer<int32_t>();
    return e->value(Pick(0, e->value_count() - 1))->number();
  }

  void Set(pb::Message& m, const Field* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case Field::CPPTYPE_INT32:
        return r->SetInt32(&m, f, Integer<int32_t>());
      case Field::CPPTYPE_INT64:
        return r->SetInt64(&m, f, Integer<int64_t>());
      case Field::CPPTYPE_UINT32:
        return r->SetUInt32(&m, f, Integer<uint32_t>());
      case Field::CPPTYPE_UINT64:
        return r->SetUInt64(&m, f, Integer<uint64_t>());
      case Field::CPPTYPE_FLOAT:
        return r->SetFloat(&m, f, Real<float>());
      case Field::CPPTYPE_DOUBLE:
        return r->SetDouble(&m, f, Real<double>());
      case Field::CPPTYPE_BOOL:
        return r->SetBool(&m, f, Chance(1, 2));
      case Field::CPPTYPE_ENUM:
        return r->SetEnumValue(&m, f, EnumNumber(f->enum_type()));
      case Field::CPPTYPE_STRING:
        // String and bytes fields share one C++ type, so the declared type decides whether the
        // value has to be UTF-8.
        return r->SetString(&m, f, f->type() == Field::TYPE_STRING ? Text() : Bytes());
      case Field::CPPTYPE_MESSAGE:
        // MutableMessage makes the field present even if Fill then sets nothing, so it is called
        // only below the limit; at the limit the field stays absent.
        if (depth < kMaxDepth) Fill(*r->MutableMessage(&m, f), depth + 1);
        return;
    }
  }

  // One element of a repeated field; a map's entry is a message of its key
  // and value.
  void Add(pb::Message& m, const Field* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case Field::CPPTYPE_INT32:
        return r->AddInt32(&m, f, Integer<int32_t>());
      case Field::CPPTYPE_INT64:
        return r->AddInt64(&m, f, Integer<int64_t>());
      case Field::CPPTYPE_UINT32:
        return r->AddUInt32(&m, f, Integer<uint32_t>());
      case Field::CPPTYPE_UINT64:
        return r->AddUInt64(&m, f, Integer<uint64_t>());
      case Field::CPPTYPE_FLOAT:
        return r->AddFloat(&m, f, Real<float>());
      case Field::CPPTYPE_DOUBLE:
        return r->AddDouble(&m, f, Real<double>());
      case Field::CPPTYPE_BOOL:
        return r->AddBool(&m, f, Chance(1, 2));
      case Field::CPPTYPE_ENUM:
        return r->AddEnumValue(&m, f, EnumNumber(f->enum_type()));
      case Field::CPPTYPE_STRING:
        return r->AddString(&m, f, f->type() == Field::TYPE_STRING ? Text() : Bytes());
      case Field::CPPTYPE_MESSAGE:
        // At the limit no element is appended, so the field stays empty whatever count the caller
        // drew.
        if (depth < kMaxDepth) Fill(*r->AddMessage(&m, f), depth + 1);
        return;
    }
  }

  // Every choice draws from this one generator, so adding, removing or reordering a draw changes
  // all that follows for the same seed.
  std::mt19937_64 rng_;
};

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. Byte
// 0x0a gives "0a".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(SchemasTest, TableHasEveryMessageOfTheDescriptors) {
  // The check goes both ways: each table name must be unique and known to the descriptors, and
  // each collected descriptor must be in the table, so a schema message missing from the table is
  // noticed.
  std::set<std::string_view> names;
  for (const Entry& e : Entries()) {
    EXPECT_TRUE(names.insert(e.full_name).second) << e.full_name << " twice";
    EXPECT_NE(Schemas::Get().Find(e.full_name), nullptr) << e.full_name;
  }
  EXPECT_EQ(names.size(), Schemas::Get().Messages().size());
  for (const pb::Descriptor* d : Schemas::Get().Messages())
    EXPECT_TRUE(names.count(d->full_name())) << d->full_name();
}

class RoundTrip : public ::testing::TestWithParam<Entry> {};

TEST_P(RoundTrip, LibprotobufBytesComeBackTheSame) {
  const Entry& entry = GetParam();
  const pb::Descriptor* d = Schemas::Get().Find(entry.full_name);
  ASSERT_NE(d, nullptr);
  const uint64_t base = BaseSeed();
  for (int i = 0; i < kMessagesPerType; ++i) {
    // The index is below 512, so shifted it touches only bits 40 to 48, and each message of a type
    // gets a different seed.
    const uint64_t seed = base ^ NameHash(entry.full_name) ^ (static_cast<uint64_t>(i) << 40);
    std::unique_ptr<pb::Message> original = Schemas::Get().New(d);
    // A new Filler for every message makes message i depend on its seed alone, not on the messages
    // before it.
    Filler(seed).Fill(*original, 0);
    const std::string expected = Deterministic(*original);
    // Written only on failure.
    auto context = [&] {
      return "RP_SCHEMAS_SEED=" + std::to_string(base) + ", message " + std::to_string(i) + " of " +
             std::string(entry.full_name) + ": " + original->ShortDebugString();
    };

    Reencoded ours = entry.reencode(expected);
    ASSERT_TRUE(ours.bytes.has_value()) << ours.error << "\n"
                                        << context() << "\nlibprotobuf: " << Hex(expected);
    // Compared as hex so that a mismatch prints readably. ASSERT stops at the first failing
    // message of the type.
    ASSERT_EQ(Hex(*ours.bytes), Hex(expected)) << context();

    // Parsing into a fresh message checks the content on its own, apart from the byte comparison
    // above.
    std::unique_ptr<pb::Message> back = Schemas::Get().New(d);
    ASSERT_TRUE(back->ParseFromString(*ours.bytes)) << context();
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*original, *back)) << context();
  }
}

INSTANTIATE_TEST_SUITE_P(Schemas, RoundTrip,
                         ::testing::ValuesIn(Entries().begin(), Entries().end()),
                         [](const ::testing::TestParamInfo<Entry>& param_info) {
                           // Test names may hold only letters, digits and underscores, so a type
                           // a.b.C is listed as a_b_C.
                           std::string name(param_info.param.full_name);
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace reedrpc::schemas
