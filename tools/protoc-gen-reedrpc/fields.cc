/*
 * Turns protobuf field descriptors into the strings and flags that describe a field's generated
 * C++: member type, codec, wire key, default and container shape. FieldsOf drives the work: for
 * each field it asks KindOf about a single value, Fallback for the unset value and ChecksRequired
 * about nested messages, then wraps the value type according to the field's map, repeated, oneof
 * or presence status. The results are source text to be pasted into generated files, so literals
 * must compile there and read back unchanged. Nothing is kept between calls; names come from the
 * tables that NamesOf returns.
 */
#include "tools/protoc-gen-reedrpc/fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

namespace reedrpc::gen {
namespace {

// Codec, C++ type, default value and wire type of one value of `f`.
struct ValueKind {
  std::string codec;
  std::string type;
  std::string zero;
  int wire = 0;
  // Set only for proto3 strings; FieldsOf turns it into `may_fail`, so proto2 strings and bytes
  // leave that flag false.
  bool text = false;
  bool message = false;
};

// The qualified name of the helper that tells `e`'s declared numbers.
std::string EnumHelper(const pb::EnumDescriptor* e, const Options& options) {
  // Looked up through the enum's own file, which may be an import with another namespace. The
  // leading "::" keeps the name absolute: namespace a::b gives "::a::b::" before the helper.
  const FileNames& names = NamesOf(e->file(), options);
  return (names.ns.empty() ? "::" : "::" + names.ns + "::") + names.enum_helpers.at(e).is_valid;
}

// The codec namespace as the source file of `f`'s message names it.
std::string Codecs(const pb::FieldDescriptor* f, const Options& options) {
  return NamesOf(f->file(), options).codec + "::";
}

// Describes one value and ignores repetition, presence and packing, which FieldsOf adds
// afterwards. The last argument of `k` is the protobuf wire type: 0 varint, 1 eight bytes, 2
// length-delimited, 3 group start, 5 four bytes.
ValueKind KindOf(const pb::FieldDescriptor* f, const Options& options) {
  const std::string codecs = Codecs(f, options);
  auto k = [&](const char* codec, const char* type, const char* zero, int wire) {
    return ValueKind{codecs + codec, type, zero, wire};
  };
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return k("Double", "double", "0.0", 1);
    case pb::FieldDescriptor::TYPE_FLOAT:
      return k("Float", "float", "0.0f", 5);
    case pb::FieldDescriptor::TYPE_INT64:
      return k("Int64", "::std::int64_t", "0", 0);
    case pb::FieldDescriptor::TYPE_UINT64:
      return k("Uint64", "::std::uint64_t", "0", 0);
    case pb::FieldDescriptor::TYPE_INT32:
      return k("Int32", "::std::int32_t", "0", 0);
    case pb::FieldDescriptor::TYPE_FIXED64:
      return k("Fixed64", "::std::uint64_t", "0", 1);
    case pb::FieldDescriptor::TYPE_FIXED32:
      return k("Fixed32", "::std::uint32_t", "0", 5);
    case pb::FieldDescriptor::TYPE_BOOL:
      return k("Bool", "bool", "false", 0);
    case pb::FieldDescriptor::TYPE_UINT32:
      return k("Uint32", "::std::uint32_t", "0", 0);
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return k("Sfixed32", "::std::int32_t", "0", 5);
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return k("Sfixed64", "::std::int64_t", "0", 1);
    case pb::FieldDescriptor::TYPE_SINT32:
      return k("Sint32", "::std::int32_t", "0", 0);
    case pb::FieldDescriptor::TYPE_SINT64:
      return k("Sint64", "::std::int64_t", "0", 0);
    case pb::FieldDescriptor::TYPE_STRING: {
      if (f->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) {
        return k("Proto2String", "::std::string", "{}", 2);
      }
      ValueKind v = k("String", "::std::string", "{}", 2);
      v.text = true;
      return v;
    }
    case pb::FieldDescriptor::TYPE_BYTES:
      return k("Bytes", "::std::string", "{}", 2);
    case pb::FieldDescriptor::TYPE_ENUM: {
      std::string e = QualifiedName(f->enum_type(), options);
      // Enums of proto2 files are closed: decoding asks <Enum>_IsValid.
      std::string codec =
          f->enum_type()->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3
              ? "Enum<" + e + ">"
              : "ClosedEnum<" + e + ", " + EnumHelper(f->enum_type(), options) + ">";
      // The cast yields a zero value even when the enum declares no enumerator numbered 0.
      return ValueKind{codecs + codec, e, "static_cast<" + e + ">(0)", 0};
    }
    case pb::FieldDescriptor::TYPE_MESSAGE: {
      std::string m = QualifiedName(f->message_type(), options);
      ValueKind v{codecs + "Msg<" + m + ">", m, "{}", 2};
      v.message = true;
      return v;
    }
    case pb::FieldDescriptor::TYPE_GROUP: {
      std::string m = QualifiedName(f->message_type(), options);
      // A group has no length and ends at an end-group key with the same field number, so the
      // codec needs that number as a template argument.
      std::string n = std::to_string(f->number());
      ValueKind v{codecs + "Group<" + m + ", " + n + ">", m, "{}", 3};
      v.message = true;
      return v;
    }
  }
  return {};
}

// A floating-point literal that reads back as `v`: the shortest form that
// does, or a name from <limits> for infinities and NaN.
template <class T>
std::string FloatLiteral(T v, const char* type, const char* suffix) {
  std::string limits = std::string("::std::numeric_limits<") + type + ">::";
  if (std::isnan(v)) return limits + "quiet_NaN()";
  if (std::isinf(v)) return (v < 0 ? "-" : "") + limits + "infinity()";
  // The shortest form of a double takes at most 24 characters, such as -1.7976931348623157e+308,
  // so the buffer cannot run out.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string out(buf, end);
  // Without a point or exponent the text would be an integer literal: 5 becomes "5.0", then "5.0f"
  // for a float, as "5f" does not compile. Negative zero comes out as "-0" and needs the ".0" to
  // keep its sign.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out + suffix;
}

template <class T>
std::string IntLiteral(T v, const char* type, const char* suffix) {
  // Zero goes without a suffix, which gives the same text as the integer entries in KindOf.
  if (v == 0) return "0";
  if constexpr (std::is_signed_v<T>) {
    // The literal of the least value would overflow before its minus.
    if (v == std::numeric_limits<T>::min()) {
      return std::string("::std::numeric_limits<") + type + ">::min()";
    }
  }
  return std::to_string(v) + suffix;
}

// What Get gives for `f` when it is unset: its declared default, or the
// type's zero.
std::string Fallback(const pb::FieldDescriptor* f, const ValueKind& v) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return IntLiteral(f->default_value_int32(), "::std::int32_t", "");
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return IntLiteral(f->default_value_int64(), "::std::int64_t", "LL");
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return IntLiteral(f->default_value_uint32(), "::std::uint32_t", "U");
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return IntLiteral(f->default_value_uint64(), "::std::uint64_t", "ULL");
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return FloatLiteral(f->default_value_double(), "double", "");
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return FloatLiteral(f->default_value_float(), "float", "f");
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return f->default_value_bool() ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // With no declared default, protobuf reports the enum's first value, which in proto2 need
      // not be 0. If that value is 1, the fallback is a cast of 1 while `v.zero` remains a cast of
      // 0.
      return "static_cast<" + v.type + ">(" +
             IntLiteral(f->default_value_enum()->number(), "::std::int32_t", "") + ")";
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      const std::string& s = f->default_value_string();
      if (s.empty()) return "::std::string_view()";
      // The explicit size keeps embedded zero bytes: the three bytes a, NUL, b give a view of
      // length 3, where a bare literal would stop after the a.
      return "::std::string_view(" + CString(s) + ", " + std::to_string(s.size()) + ")";
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return v.zero;
}

// Depth-first search over message types. `seen` ends the recursion for types that contain
// themselves; false for a type already seen means only that its first visit answers for it. A hit
// returns true through every level at once, so that false cannot hide it.
bool HoldsRequired(const pb::Descriptor* m, std::set<const pb::Descriptor*>& seen) {
  if (!seen.insert(m).second) return false;
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    if (f->is_required()) return true;
    if (f->message_type() && HoldsRequired(f->message_type(), seen)) return true;
  }
  return false;
}

}  // namespace

bool ChecksRequired(const pb::Descriptor* message) {
  // Each question needs a fresh set: one left from an earlier search would make visited types
  // answer false even if they hold a required field.
  std::set<const pb::Descriptor*> seen;
  return HoldsRequired(message, seen);
}

std::string CString(const std::string& bytes) {
  std::ostringstream out;
  out << "\"";
  // Reading as unsigned char keeps bytes from 0x80 up positive, so the shifts below yield proper
  // octal digits.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << c;
    } else {
      // An octal escape ends after three digits, so a digit that follows stays separate: newline
      // then "1" becomes \0121. A hex escape would swallow it. The question mark is written as
      // \077 so that no trigraph can form.
      out << "\\" << static_cast<char>('0' + (c >> 6)) << static_cast<char>('0' + ((c >> 3) & 7))
          << static_cast<char>('0' + (c & 7));
    }
  }
  out << "\"";
  return out.str();
}

// Builds the records in declaration order and sorts them last. The message and its fields must be
// present in the name tables, since `at` throws on a missing key.
std::vector<Field> FieldsOf(const pb::Descriptor* message, const Options& options) {
  const MessageNames& names = NamesOf(message, options);
  std::vector<Field> out;
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* d = message->field(i);
    const MessageNames::Field& n = names.fields.at(d);
    Field f;
    f.d = d;
    f.runtime = Codecs(d, options);
    f.member = n.member;
    f.get = n.get;
    f.set = n.set;
    f.mutable_ = n.mutable_;
    f.case_value = n.case_value;
    f.required = d->is_required();
    // For a map field the message type is its entry, whose value field leads the search on to the
    // value's message.
    f.checks_required = d->message_type() != nullptr && ChecksRequired(d->message_type());
    uint32_t number = static_cast<uint32_t>(d->number());
    // Maps must be handled before the repeated case, because protobuf also reports a map field as
    // repeated. `zero`, `fallback` and `is_string` keep their initial values here.
    if (d->is_map()) {
      const pb::Descriptor* entry = d->message_type();
      ValueKind key = KindOf(entry->map_key(), options);
      ValueKind value = KindOf(entry->map_value(), options);
      f.shape = Shape::kMap;
      f.key_codec = key.codec;
      f.key_type = key.type;
      f.codec = value.codec;
      f.element = value.type;
      f.type = "::std::map<" + key.type + ", " + value.type + ">";
      // Each map entry travels as a length-delimited message, whatever its key and value types:
      // field 3 gives 3 << 3 | 2 = 26.
      f.tag = number << 3 | 2;
      f.may_fail = key.text || value.text || value.message;
      // Speaks of the map's value, not of the entry message that protobuf gives as the field's
      // type.
      f.is_message = value.message;
      out.push_back(std::move(f));
      continue;
    }
    ValueKind v = KindOf(d, options);
    f.codec = v.codec;
    f.element = v.type;
    f.zero = v.zero;
    f.fallback = Fallback(d, v);
    f.is_message = v.message;
    f.is_string = v.type == "::std::string";
    f.may_fail = v.text || v.message;
    // Field numbers stop at 2^29 - 1, so the shifted key fits in 32 bits. A double in field 1
    // gives 1 << 3 | 1 = 9.
    f.tag = number << 3 | static_cast<uint32_t>(v.wire);
    if (d->is_repeated()) {
      f.shape = Shape::kRepeated;
      f.type = "::std::vector<" + v.type + ">";
      if (d->is_packed()) {
        // A packed field is one length-delimited run, so its key replaces the element's: int32
        // field 4 changes from 32 to 34, while the codec stays that of one element.
        f.tag = number << 3 | 2;
      } else if (d->is_packable()) {
        // The key keeps the element's wire type here. Strings, bytes and messages are not packable
        // and retain their plain codec.
        f.codec = f.runtime + "Unpacked<" + f.codec + ">";
      }
    } else if (const pb::OneofDescriptor* o = d->real_containing_oneof()) {
      // A proto3 `optional` field sits in a synthetic oneof, which real_containing_oneof reports
      // as null, so it falls through to kOptional below.
      f.shape = Shape::kOneof;
      f.case_type = names.oneofs.at(o).case_type;
      // Index 0 is the variant's std::monostate, so the first declared member is 1. This must
      // agree with the enumerators and variant alternatives that generator.cc writes in the same
      // declaration order.
      f.variant_index = static_cast<size_t>(d->index_in_oneof()) + 1;
      f.type = v.message ? "::reedrpc::proto::Box<" + v.type + ">" : v.type;
    } else if (v.message) {
      // Tested before has_presence, which is also true for singular messages and would make them
      // std::optional.
      f.shape = Shape::kMessage;
      f.type = "::reedrpc::proto::Box<" + v.type + ">";
    } else if (d->has_presence()) {
      f.shape = Shape::kOptional;
      f.type = "::std::optional<" + v.type + ">";
    } else {
      f.shape = Shape::kSingular;
      f.type = v.type;
    }
    out.push_back(std::move(f));
  }
  // Sorting leaves `variant_index` alone, as it follows declaration order: in a oneof declaring b
  // = 7 and then a = 3, a comes first in the result but keeps index 2.
  std::sort(out.begin(), out.end(),
            [](const Field& a, const Field& b) { return a.d->number() < b.d->number(); });
  return out;
}

}  // namespace reedrpc::gen
