// protoc-gen-reedrpc: for each .proto file, <name>.pb.h/.cc (its messages
// and enums) and <name>_grpc.pb.h/.cc (a typed client per service) on the
// reedrpc runtime.
//
// Parameters (comma-separated, in --reedrpc_opt=... or before the colon of
// --reedrpc_out=...:DIR): namespace=a::b (or a.b) puts the generated code of
// the files given on the command line in that namespace instead of the
// package's; skip_streaming leaves streaming methods out instead of failing.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cctype>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/protoc-gen-reedrpc/extras.h"
#include "tools/protoc-gen-reedrpc/fields.h"
#include "tools/protoc-gen-reedrpc/names.h"

namespace reedrpc::gen {
namespace {

using pb::compiler::GeneratorContext;

void WriteFile(GeneratorContext* context, const std::string& path, const std::string& text) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(path));
  pb::io::Printer printer(out.get(), '$');
  printer.PrintRaw(text);
}

// Every message and enum of a file, outer ones before the ones they hold.
void CollectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}
std::vector<const pb::Descriptor*> MessagesOf(const pb::FileDescriptor* file) {
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), out);
  return out;
}
std::vector<const pb::EnumDescriptor*> EnumsOf(const pb::FileDescriptor* file) {
  std::vector<const pb::EnumDescriptor*> out;
  for (int i = 0; i < file->enum_type_count(); ++i) out.push_back(file->enum_type(i));
  for (const pb::Descriptor* m : MessagesOf(file)) {
    for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
  }
  return out;
}

// The inline namespace that holds a file's own names (kSchemaPath,
// SchemaDescriptor), so that files sharing a namespace do not clash: the
// path with every other character than a letter or digit as '_'.
std::string FileNamespace(const std::string& path) {
  std::string out = std::isdigit(static_cast<unsigned char>(path[0])) ? "file_" : "";
  for (char c : path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string OpenNamespace(const std::string& ns) {
  return ns.empty() ? "" : "namespace " + ns + " {\n";
}
std::string CloseNamespace(const std::string& ns) {
  return ns.empty() ? "" : "}  // namespace " + ns + "\n";
}

// ---- Messages: the header ---------------------------------------------------

class MessageHeader {
 public:
  MessageHeader(const pb::Descriptor* d, const Options& options)
      : d_(d), fields_(FieldsOf(d, options)) {}

  std::string Class() const {
    std::string name = FlatName(d_);
    std::ostringstream o;
    o << "class " << name << " final : public ::reedrpc::proto::Message {\n public:\n";
    o << "  static constexpr std::string_view kFullName = \"" << d_->full_name() << "\";\n";
    for (int i = 0; i < d_->nested_type_count(); ++i) {
      const pb::Descriptor* n = d_->nested_type(i);
      if (!n->options().map_entry()) {
        o << "  using " << Identifier(n->name()) << " = " << FlatName(n) << ";\n";
      }
    }
    for (int i = 0; i < d_->enum_type_count(); ++i) {
      o << "  using " << Identifier(d_->enum_type(i)->name()) << " = " << FlatName(d_->enum_type(i))
        << ";\n";
    }
    o << OneofCases();
    o << "\n";
    o << "  " << name << "() = default;\n";
    o << "  " << name << "(const " << name << "&) = default;\n";
    o << "  " << name << "(" << name << "&&) noexcept = default;\n";
    o << "  " << name << "& operator=(const " << name << "&) = default;\n";
    o << "  " << name << "& operator=(" << name << "&&) noexcept = default;\n";
    o << "  ~" << name << "() override;\n\n";
    o << Members() << "\n" << Accessors();
    o << "  const std::string& unknown_fields() const { return unknown_; }\n\n";
    o << "  std::optional<::reedrpc::proto::ProtoError> EncodeTo(std::string& out) const "
         "override;\n";
    o << "  std::optional<::reedrpc::proto::ProtoError> DecodeFrom(std::span<const uint8_t> bytes) "
         "override;\n";
    o << "  void Reset() override;\n";
    o << MissingRequiredDeclaration(d_) << "\n";
    o << "  // For the runtime's codecs: the encoded size (kept for the writer), the\n"
         "  // writer (nullptr on invalid UTF-8) and the reader that merges into this\n  // "
         "message.\n";
    o << "  size_t EncodedSize() const;\n";
    o << "  size_t CachedEncodedSize() const { return cached_size_.get(); }\n";
    o << "  uint8_t* Write(uint8_t* p) const;\n";
    o << "  std::optional<::reedrpc::proto::ProtoError> MergeWire(::reedrpc::ByteReader& in, int "
         "depth);\n\n";
    o << "  // Field by field, the unrecognised fields' bytes included; floating-point\n"
         "  // fields compare as numbers (NaN differs from itself).\n";
    o << "  friend bool operator==(const " << name << "&, const " << name << "&);\n\n";
    o << " private:\n  std::string unknown_;\n  ::reedrpc::proto::CachedSize cached_size_;\n};\n\n";
    return o.str();
  }

  // Accessors that accept an absent message (nullptr).
  std::string FreeAccessors() const {
    std::ostringstream o;
    std::string cls = FlatName(d_);
    for (const Field& f : fields_) {
      o << "inline " << FreeType(f) << " Get" << f.name << "(const " << cls << "* m) { ";
      if (f.shape == Shape::kRepeated || f.shape == Shape::kMap) {
        o << "static const " << f.type << " kEmpty; return m ? m->Get" << f.name
          << "() : kEmpty; }\n";
      } else if (f.is_string && f.shape != Shape::kMap) {
        o << "return m ? std::string_view(m->Get" << f.name << "()) : " << f.fallback << "; }\n";
      } else if (f.is_message) {
        o << "return m ? m->Get" << f.name << "() : nullptr; }\n";
      } else {
        o << "return m ? m->Get" << f.name << "() : " << f.fallback << "; }\n";
      }
    }
    return o.str();
  }

 private:
  std::string OneofCases() const {
    std::ostringstream o;
    for (int i = 0; i < d_->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* od = d_->oneof_decl(i);
      o << "  // Which member of `" << OneofMemberName(od) << "` is set: the variant's index.\n";
      o << "  enum class " << CamelName(od->name()) << "Case : size_t {\n    kNotSet = 0,\n";
      for (int j = 0; j < od->field_count(); ++j) {
        o << "    k" << CamelName(od->field(j)->name()) << " = " << j + 1 << ",\n";
      }
      o << "  };\n";
    }
    return o.str();
  }

  std::string Members() const {
    std::ostringstream o;
    for (const Field& f : fields_) {
      if (f.shape == Shape::kOneof) continue;
      o << "  " << f.type << " " << f.member;
      if (f.shape == Shape::kSingular && f.zero != "{}") o << " = " << f.zero;
      o << ";  // field " << f.d->number() << "\n";
    }
    for (int i = 0; i < d_->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* od = d_->oneof_decl(i);
      o << "  std::variant<std::monostate";
      std::string numbers;
      for (int j = 0; j < od->field_count(); ++j) {
        for (const Field& f : fields_) {
          if (f.d == od->field(j)) o << ", " << f.type;
        }
        numbers +=
            (j ? ", " : "") + od->field(j)->name() + " = " + std::to_string(od->field(j)->number());
      }
      o << "> " << OneofMemberName(od) << ";  // oneof: " << numbers << "\n";
    }
    return o.str();
  }

  static std::string FreeType(const Field& f) {
    if (f.shape == Shape::kRepeated || f.shape == Shape::kMap) return "const " + f.type + "&";
    if (f.is_string) return "std::string_view";
    if (f.is_message) return "const " + f.element + "*";
    return f.element;
  }

  std::string Accessors() const {
    std::ostringstream o;
    for (const Field& f : fields_) {
      const std::string& m = f.member;
      switch (f.shape) {
        case Shape::kSingular:
          if (f.is_string) {
            o << "  const std::string& Get" << f.name << "() const { return " << m << "; }\n";
          } else {
            o << "  " << f.element << " Get" << f.name << "() const { return " << m << "; }\n";
          }
          break;
        case Shape::kOptional:
          if (f.is_string) {
            o << "  std::string_view Get" << f.name << "() const { return " << m
              << " ? std::string_view(*" << m << ") : " << f.fallback << "; }\n";
          } else {
            o << "  " << f.element << " Get" << f.name << "() const { return " << m << ".value_or("
              << f.fallback << "); }\n";
          }
          break;
        case Shape::kMessage:
          o << "  const " << f.element << "* Get" << f.name << "() const { return " << m
            << ".get(); }\n";
          break;
        case Shape::kRepeated:
        case Shape::kMap:
          o << "  const " << f.type << "& Get" << f.name << "() const { return " << m << "; }\n";
          break;
        case Shape::kOneof: {
          std::string idx = std::to_string(f.variant_index);
          std::string is = m + ".index() == " + idx;
          std::string get = "std::get<" + idx + ">(" + m + ")";
          std::string oneof = CamelName(f.d->real_containing_oneof()->name());
          if (f.is_message) {
            o << "  const " << f.element << "* Get" << f.name << "() const { return " << is << " ? "
              << get << ".get() : nullptr; }\n";
            // Defined with the class's other functions: the member may be of
            // a type that is still incomplete here.
            o << "  " << f.element << "& Mutable" << f.name << "();\n";
            o << "  void Set" << f.name << "(" << f.element << " v);\n";
            break;
          } else if (f.is_string) {
            o << "  std::string_view Get" << f.name << "() const { return " << is
              << " ? std::string_view(" << get << ") : " << f.fallback << "; }\n";
          } else {
            o << "  " << f.element << " Get" << f.name << "() const { return " << is << " ? " << get
              << " : " << f.fallback << "; }\n";
          }
          o << "  void Set" << f.name << "(" << f.element << " v) { " << m << ".emplace<" << idx
            << ">(std::move(v)); }\n";
          break;
        }
      }
    }
    for (int i = 0; i < d_->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* od = d_->oneof_decl(i);
      std::string c = CamelName(od->name());
      o << "  " << c << "Case Get" << c << "Case() const { return static_cast<" << c << "Case>("
        << OneofMemberName(od) << ".index()); }\n";
    }
    return o.str();
  }

  const pb::Descriptor* d_;
  std::vector<Field> fields_;
};

std::string EnumDefinition(const pb::EnumDescriptor* e) {
  std::ostringstream o;
  o << "enum class " << FlatName(e) << " : int32_t {\n";
  for (int i = 0; i < e->value_count(); ++i) {
    o << "  " << Identifier(e->value(i)->name()) << " = " << e->value(i)->number() << ",\n";
  }
  o << "};\n";
  o << EnumHelpersHeader(e);
  return o.str();
}

std::string MessagesHeader(const pb::FileDescriptor* file, const Options& options) {
  std::string ns = Namespace(file, options);
  std::ostringstream o;
  o << "// Generated by protoc-gen-reedrpc from " << file->name() << ". Do not edit.\n";
  o << "#pragma once\n\n";
  for (const char* h : {"cstddef", "cstdint", "map", "optional", "span", "string", "string_view",
                        "variant", "vector"}) {
    o << "#include <" << h << ">\n";
  }
  o << "\n#include \"rpc/proto/codec.h\"\n#include \"rpc/proto/message.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i) {
    o << "#include \"" << OutputPath(file->dependency(i), ".pb.h") << "\"\n";
  }
  o << "\n" << OpenNamespace(ns) << "\n";
  auto messages = MessagesOf(file);
  // The runtime's names for encoding and its errors, where the file leaves
  // them free; generated code itself names them in full.
  std::set<std::string> taken;
  for (const pb::Descriptor* m : messages) taken.insert(FlatName(m));
  for (const pb::EnumDescriptor* e : EnumsOf(file)) taken.insert(FlatName(e));
  bool any = false;
  for (const char* name : {"Encode", "Encoded", "ProtoError"}) {
    if (taken.count(name)) continue;
    o << "using ::reedrpc::proto::" << name << ";\n";
    any = true;
  }
  if (any) o << "\n";
  for (const pb::Descriptor* m : messages) o << "class " << FlatName(m) << ";\n";
  if (!messages.empty()) o << "\n";
  for (const pb::EnumDescriptor* e : EnumsOf(file)) o << EnumDefinition(e);
  for (const pb::Descriptor* m : messages) o << MessageHeader(m, options).Class();
  if (!messages.empty()) o << "// Accessors that accept an absent message (nullptr).\n";
  for (const pb::Descriptor* m : messages) o << MessageHeader(m, options).FreeAccessors();
  o << "\n// The schema file's path and its serialized FileDescriptorProto, as entered\n"
       "// in the process-wide schema table before main runs.\n";
  o << "inline namespace " << FileNamespace(file->name()) << " {\n";
  o << "inline constexpr std::string_view kSchemaPath = \"" << file->name() << "\";\n";
  o << "std::span<const uint8_t> SchemaDescriptor();\n";
  o << "}  // namespace " << FileNamespace(file->name()) << "\n\n";
  o << CloseNamespace(ns);
  return o.str();
}

// ---- Messages: the source ---------------------------------------------------

std::string SizeTerm(const Field& f) {
  std::string tag = std::to_string(f.tag);
  switch (f.shape) {
    case Shape::kSingular:
      return "rp_codec::SizeSingular<" + f.codec + ">(" + tag + ", " + f.member + ")";
    case Shape::kOptional:
      return "rp_codec::SizeOptional<" + f.codec + ">(" + tag + ", " + f.member + ")";
    case Shape::kMessage:
      return "rp_codec::SizeMessage<" + f.codec + ">(" + tag + ", " + f.member + ")";
    case Shape::kRepeated:
      return "rp_codec::SizeRepeated<" + f.codec + ">(" + tag + ", " + f.member + ")";
    case Shape::kMap:
      return "rp_codec::SizeMap<" + f.key_codec + ", " + f.codec + ">(" + tag + ", " + f.member +
             ")";
    case Shape::kOneof:
      return "rp_codec::SizeOneof<" + f.codec + ", " + std::to_string(f.variant_index) + ">(" +
             tag + ", " + f.member + ")";
  }
  return "";
}

std::string WriteCall(const Field& f) {
  std::string s = SizeTerm(f);
  s.replace(s.find("Size"), 4, "Write");
  s.insert(s.find('(') + 1, "p, ");
  return s;
}

std::string ReadCall(const Field& f) {
  switch (f.shape) {
    case Shape::kSingular:
      return "rp_codec::ReadSingular<" + f.codec + ">(in, key, " + f.member + ")";
    case Shape::kOptional:
      return "rp_codec::ReadOptional<" + f.codec + ">(in, key, " + f.member + ")";
    case Shape::kMessage:
      return "rp_codec::ReadMessage<" + f.codec + ">(in, key, " + f.member + ", depth)";
    case Shape::kRepeated:
      return "rp_codec::ReadRepeated<" + f.codec + ">(in, key, " + f.member + ", depth, unknown_)";
    case Shape::kMap:
      return "rp_codec::ReadMapEntry<" + f.key_codec + ", " + f.codec + ">(in, key, " + f.member +
             ", depth)";
    case Shape::kOneof:
      return "rp_codec::ReadOneof<" + f.codec + ", " + std::to_string(f.variant_index) +
             ">(in, key, " + f.member + ", depth)";
  }
  return "";
}

std::string ResetStatement(const Field& f) {
  switch (f.shape) {
    case Shape::kSingular:
      return f.zero == "{}" ? f.member + ".clear();" : f.member + " = " + f.zero + ";";
    case Shape::kOptional:
    case Shape::kMessage:
      return f.member + ".reset();";
    case Shape::kRepeated:
    case Shape::kMap:
      return f.member + ".clear();";
    case Shape::kOneof:
      return f.member + ".emplace<0>();";
  }
  return "";
}

std::string MessageSource(const pb::Descriptor* d, const Options& options) {
  std::string cls = FlatName(d);
  std::vector<Field> fields = FieldsOf(d, options);
  std::ostringstream o;
  o << cls << "::~" << cls << "() = default;\n\n";
  for (const Field& f : fields) {
    if (f.shape != Shape::kOneof || !f.is_message) continue;
    std::string idx = std::to_string(f.variant_index);
    o << f.element << "& " << cls << "::Mutable" << f.name << "() {\n  if (" << f.member
      << ".index() != " << idx << ") " << f.member << ".emplace<" << idx
      << ">();\n  return std::get<" << idx << ">(" << f.member << ").Mutable();\n}\n\n";
    o << "void " << cls << "::Set" << f.name << "(" << f.element << " v) { " << f.member
      << ".emplace<" << idx << ">(std::move(v)); }\n\n";
  }
  o << "bool operator==(const " << cls << "& a, const " << cls << "& b) {\n  return ";
  std::string last;
  for (const Field& f : fields) {
    if (f.member == last) continue;
    last = f.member;
    o << "a." << f.member << " == b." << f.member << " &&\n         ";
  }
  o << "a.unknown_ == b.unknown_;\n}\n\n";
  o << "std::optional<::reedrpc::proto::ProtoError> " << cls
    << "::EncodeTo(std::string& out) const {\n"
    << "  return rp_codec::EncodeMessage(*this, out);\n}\n\n";
  o << "std::optional<::reedrpc::proto::ProtoError> " << cls
    << "::DecodeFrom(std::span<const uint8_t> bytes) {\n"
    << "  return rp_codec::DecodeMessage(*this, bytes);\n}\n\n";
  o << "void " << cls << "::Reset() {\n";
  std::string last_oneof;
  for (const Field& f : fields) {
    if (f.shape == Shape::kOneof) {
      if (f.member == last_oneof) continue;
      last_oneof = f.member;
    }
    o << "  " << ResetStatement(f) << "\n";
  }
  o << "  unknown_.clear();\n}\n\n";
  o << "size_t " << cls << "::EncodedSize() const {\n  size_t n = unknown_.size();\n";
  for (const Field& f : fields) o << "  n += " << SizeTerm(f) << ";\n";
  o << "  cached_size_.set(n);\n  return n;\n}\n\n";
  o << "uint8_t* " << cls << "::Write(uint8_t* p) const {\n";
  for (const Field& f : fields) {
    o << "  p = " << WriteCall(f) << ";\n";
    if (f.may_fail) o << "  if (p == nullptr) return nullptr;\n";
  }
  o << "  return rp_codec::WriteRaw(p, unknown_);\n}\n\n";
  o << "std::optional<::reedrpc::proto::ProtoError> " << cls
    << "::MergeWire(::reedrpc::ByteReader& in, [[maybe_unused]] int depth) {\n";
  o << "  while (!in.empty()) {\n"
    << "    ::reedrpc::proto::Key key;\n"
    << "    if (!::reedrpc::proto::ReadKey(in, key)) return "
       "::reedrpc::proto::ProtoError::WireFormat();\n"
    << "    rp_codec::Step step = rp_codec::Step::kNotMine;\n";
  if (!fields.empty()) {
    o << "    switch (key.field_number) {\n";
    for (const Field& f : fields) {
      o << "      case " << f.d->number() << ":\n        step = " << ReadCall(f)
        << ";\n        break;\n";
    }
    o << "      default:\n        break;\n    }\n";
  }
  o << "    if (step != rp_codec::Step::kRead) {\n"
    << "      if (auto e = rp_codec::AfterField(step, in, key, unknown_)) return e;\n"
    << "    }\n  }\n  return std::nullopt;\n}\n\n";
  o << MissingRequiredDefinition(d, fields);
  return o.str();
}

std::string MessagesSource(const pb::FileDescriptor* file, const Options& options) {
  std::string ns = Namespace(file, options);
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  std::string descriptor;
  proto.SerializeToString(&descriptor);
  std::ostringstream o;
  o << "// Generated by protoc-gen-reedrpc from " << file->name() << ". Do not edit.\n";
  o << "#include \"" << OutputPath(file, ".pb.h") << "\"\n\n";
  o << "#include <cstdio>\n#include <cstdlib>\n\n#include \"rpc/proto/schema.h\"\n\n";
  o << OpenNamespace(ns);
  o << "namespace {\n\nnamespace rp_codec = ::reedrpc::proto::codec;\n\n";
  o << "constexpr char kDescriptor[] =\n";
  for (size_t i = 0; i < descriptor.size(); i += 64) {
    o << "    " << CString(descriptor.substr(i, 64)) << "\n";
  }
  if (descriptor.empty()) o << "    \"\"\n";
  o << "    ;\n\n";
  o << "// Enters the schema in the process-wide table at program start. A conflict\n"
       "// means two copies of this schema were linked into one program: a build\n"
       "// fault that no run can recover from.\n";
  o << "const bool kRegistered = [] {\n"
    << "  auto error = ::reedrpc::proto::SchemaRegistry::Global().Register(\n      "
    << FileNamespace(file->name()) << "::SchemaDescriptor());\n"
    << "  if (error) {\n"
    << "    std::fprintf(stderr, \"" << file->name() << ": %s\\n\", error->c_str());\n"
    << "    std::abort();\n  }\n  return true;\n}();\n\n";
  o << "}  // namespace\n\n";
  o << "inline namespace " << FileNamespace(file->name()) << " {\n";
  o << "std::span<const uint8_t> SchemaDescriptor() {\n"
    << "  return {reinterpret_cast<const uint8_t*>(kDescriptor), sizeof(kDescriptor) - 1};\n}\n";
  o << "}  // namespace " << FileNamespace(file->name()) << "\n\n";
  for (const pb::EnumDescriptor* e : EnumsOf(file)) o << EnumHelpersSource(e);
  for (const pb::Descriptor* m : MessagesOf(file)) o << MessageSource(m, options);
  o << CloseNamespace(ns);
  return o.str();
}

// ---- Services ---------------------------------------------------------------

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Method {
  const pb::MethodDescriptor* d;
  std::string name, in, out, path;
};

std::string ServicesHeader(const pb::FileDescriptor* file, const Options& options,
                           const std::vector<std::vector<Method>>& methods,
                           const std::vector<std::vector<std::string>>& skipped) {
  std::string ns = Namespace(file, options);
  std::ostringstream o;
  o << "// Generated by protoc-gen-reedrpc from " << file->name() << ". Do not edit.\n//\n";
  o << "// A typed client holds the connection (cc) without owning it: the connection\n"
       "// must stay open while calls are made, and the client never closes it. A\n"
       "// client has no mutable state, so calls may run through it from several\n"
       "// threads at once; each call gets its own stream.\n";
  o << "#pragma once\n\n#include <memory>\n#include <span>\n#include <string_view>\n\n";
  o << "#include \"" << OutputPath(file, ".pb.h") << "\"\n";
  o << "#include \"rpc/base/context.h\"\n#include \"rpc/base/result.h\"\n"
       "#include \"rpc/call/call_option.h\"\n\n";
  o << OpenNamespace(ns) << "\n";
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* svc = file->service(s);
    std::string iface = Identifier(svc->name() + "Client");
    std::string impl = Identifier(LowerFirst(svc->name()) + "Client");
    o << "// The typed client of " << svc->full_name() << ".\n";
    for (const std::string& left : skipped[s]) {
      o << "// " << left << " streams and is left out: reedrpc makes unary calls only.\n";
    }
    o << "class " << iface << " {\n public:\n";
    for (const Method& m : methods[s]) {
      o << "  static constexpr std::string_view k" << m.name << "Method = \"" << m.path << "\";\n";
    }
    o << "\n  virtual ~" << iface << "() = default;\n";
    o << "  // Each gives the new response, or the call's error; never both.\n";
    for (const Method& m : methods[s]) {
      o << "  virtual ::reedrpc::Result<std::unique_ptr<" << m.out << ">> " << Identifier(m.name)
        << "(\n      const ::reedrpc::CallContext& ctx, const " << m.in
        << "* in,\n      std::span<const ::reedrpc::CallOption> opts = {}) = 0;\n";
    }
    o << "};\n\n";
    o << "class " << impl << " final : public " << iface << " {\n public:\n";
    o << "  explicit " << impl
      << "(::reedrpc::ClientConnInterface* connection) : cc(connection) {}\n\n";
    for (const Method& m : methods[s]) {
      o << "  ::reedrpc::Result<std::unique_ptr<" << m.out << ">> " << Identifier(m.name)
        << "(\n      const ::reedrpc::CallContext& ctx, const " << m.in
        << "* in,\n      std::span<const ::reedrpc::CallOption> opts = {}) override;\n";
    }
    o << "\n  ::reedrpc::ClientConnInterface* const cc;\n};\n\n";
    o << "// Cannot fail and does no input or output.\n";
    o << "std::unique_ptr<" << iface << "> New" << iface
      << "(::reedrpc::ClientConnInterface* cc);\n\n";
  }
  o << CloseNamespace(ns);
  return o.str();
}

std::string ServicesSource(const pb::FileDescriptor* file, const Options& options,
                           const std::vector<std::vector<Method>>& methods) {
  std::string ns = Namespace(file, options);
  std::ostringstream o;
  o << "// Generated by protoc-gen-reedrpc from " << file->name() << ". Do not edit.\n";
  o << "#include \"" << OutputPath(file, "_grpc.pb.h") << "\"\n\n";
  o << "#include \"rpc/call/typed_call.h\"\n\n" << OpenNamespace(ns) << "\n";
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* svc = file->service(s);
    std::string iface = Identifier(svc->name() + "Client");
    std::string impl = Identifier(LowerFirst(svc->name()) + "Client");
    for (const Method& m : methods[s]) {
      o << "::reedrpc::Result<std::unique_ptr<" << m.out << ">> " << impl
        << "::" << Identifier(m.name) << "(\n    const ::reedrpc::CallContext& ctx, const " << m.in
        << "* in,\n    std::span<const ::reedrpc::CallOption> opts) {\n"
        << "  return ::reedrpc::TypedCall<" << m.out << ">(cc, ctx, k" << m.name
        << "Method, in, opts);\n}\n\n";
    }
    o << "std::unique_ptr<" << iface << "> New" << iface
      << "(::reedrpc::ClientConnInterface* cc) {\n  return std::make_unique<" << impl
      << ">(cc);\n}\n\n";
  }
  o << CloseNamespace(ns);
  return o.str();
}

class Generator final : public pb::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    Options options;
    std::stringstream params(parameter);
    std::string item;
    while (std::getline(params, item, ',')) {
      if (item.rfind("namespace=", 0) == 0) {
        // "a.b" is accepted for "a::b", since protoc ends the parameters of
        // --reedrpc_out at the first colon.
        for (char c : item.substr(10)) {
          if (c == '.') {
            options.ns += "::";
          } else {
            options.ns += c;
          }
        }
        while (options.ns.rfind("::", 0) == 0) options.ns.erase(0, 2);
      } else if (item == "skip_streaming") {
        options.skip_streaming = true;
      } else if (!item.empty()) {
        *error = "unknown parameter \"" + item + "\" (known: namespace=..., skip_streaming)";
        return false;
      }
    }
    std::vector<const pb::FileDescriptor*> all;
    context->ListParsedFiles(&all);
    for (const pb::FileDescriptor* f : all) options.generating.insert(f->name());

    if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 &&
        file->syntax() != pb::FileDescriptor::SYNTAX_PROTO2) {
      *error = file->name() + ": only proto2 and proto3 files are supported, not editions";
      return false;
    }
    std::vector<std::vector<Method>> methods(file->service_count());
    std::vector<std::vector<std::string>> skipped(file->service_count());
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* svc = file->service(s);
      for (int i = 0; i < svc->method_count(); ++i) {
        const pb::MethodDescriptor* m = svc->method(i);
        if (m->client_streaming() || m->server_streaming()) {
          if (!options.skip_streaming) {
            *error = file->name() + ": method " + m->full_name() +
                     " streams, and reedrpc makes unary calls only; pass the parameter "
                     "skip_streaming to generate the unary methods alone";
            return false;
          }
          skipped[s].push_back(m->name());
          continue;
        }
        methods[s].push_back({m, m->name(), QualifiedName(m->input_type(), options),
                              QualifiedName(m->output_type(), options),
                              "/" + svc->full_name() + "/" + m->name()});
      }
    }
    WriteFile(context, OutputPath(file, ".pb.h"), MessagesHeader(file, options));
    WriteFile(context, OutputPath(file, ".pb.cc"), MessagesSource(file, options));
    WriteFile(context, OutputPath(file, "_grpc.pb.h"),
              ServicesHeader(file, options, methods, skipped));
    WriteFile(context, OutputPath(file, "_grpc.pb.cc"), ServicesSource(file, options, methods));
    return true;
  }
};

}  // namespace
}  // namespace reedrpc::gen

int main(int argc, char* argv[]) {
  reedrpc::gen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
