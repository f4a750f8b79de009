#include "tools/protoc-gen-reedrpc/fields.h"

#include <algorithm>

namespace reedrpc::gen {
namespace {

const char* const kCodecs = "::reedrpc::proto::codec::";

// Codec, C++ type, default value and wire type of one value of `f`.
struct ValueKind {
  std::string codec;
  std::string type;
  std::string zero;
  int wire = 0;
  bool text = false;
  bool message = false;
};

ValueKind KindOf(const pb::FieldDescriptor* f, const Options& options) {
  auto k = [](const char* codec, const char* type, const char* zero, int wire) {
    return ValueKind{std::string(kCodecs) + codec, type, zero, wire};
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
      ValueKind v = k("String", "::std::string", "{}", 2);
      v.text = true;
      return v;
    }
    case pb::FieldDescriptor::TYPE_BYTES:
      return k("Bytes", "::std::string", "{}", 2);
    case pb::FieldDescriptor::TYPE_ENUM: {
      std::string e = QualifiedName(f->enum_type(), options);
      return ValueKind{std::string(kCodecs) + "Enum<" + e + ">", e, "static_cast<" + e + ">(0)", 0};
    }
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP: {
      std::string m = QualifiedName(f->message_type(), options);
      ValueKind v{std::string(kCodecs) + "Msg<" + m + ">", m, "{}", 2};
      v.message = true;
      return v;
    }
  }
  return {};
}

}  // namespace

std::vector<Field> FieldsOf(const pb::Descriptor* message, const Options& options) {
  const MessageNames& names = NamesOf(message, options);
  std::vector<Field> out;
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* d = message->field(i);
    const MessageNames::Field& n = names.fields.at(d);
    Field f;
    f.d = d;
    f.member = n.member;
    f.get = n.get;
    f.set = n.set;
    f.mutable_ = n.mutable_;
    f.case_value = n.case_value;
    uint32_t number = static_cast<uint32_t>(d->number());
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
      f.tag = number << 3 | 2;
      f.may_fail = key.text || value.text || value.message;
      f.is_message = value.message;
      out.push_back(std::move(f));
      continue;
    }
    ValueKind v = KindOf(d, options);
    f.codec = v.codec;
    f.element = v.type;
    f.zero = v.zero;
    f.is_message = v.message;
    f.is_string = v.type == "::std::string";
    f.may_fail = v.text || v.message;
    f.tag = number << 3 | static_cast<uint32_t>(v.wire);
    if (d->is_repeated()) {
      f.shape = Shape::kRepeated;
      f.type = "::std::vector<" + v.type + ">";
      bool packable = !v.text && !v.message && d->type() != pb::FieldDescriptor::TYPE_BYTES;
      if (packable) f.tag = number << 3 | 2;
    } else if (const pb::OneofDescriptor* o = d->real_containing_oneof()) {
      f.shape = Shape::kOneof;
      f.case_type = names.oneofs.at(o).case_type;
      f.variant_index = static_cast<size_t>(d->index_in_oneof()) + 1;
      f.type = v.message ? "::reedrpc::proto::Box<" + v.type + ">" : v.type;
    } else if (v.message) {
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
  std::sort(out.begin(), out.end(),
            [](const Field& a, const Field& b) { return a.d->number() < b.d->number(); });
  return out;
}

}  // namespace reedrpc::gen
