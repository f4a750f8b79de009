// protoc-gen-reedrpc: for each .proto file, <name>.pb.h/.cc (its messages
// and enums) and <name>_grpc.pb.h/.cc (a typed client per service) on the
// reedrpc runtime.
//
// Parameters (comma-separated, in --reedrpc_opt=... or before the colon of
// --reedrpc_out=...:DIR): namespace=a::b (or a.b) puts the generated code of
// the files given on the command line in that namespace instead of the
// package's; skip_streaming is accepted and does nothing.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/protoc-gen-reedrpc/emitters.h"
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
      : d_(d), options_(options), names_(NamesOf(d, options)), fields_(EmittersOf(d, options)) {}

  std::string Class() const {
    std::string types;
    for (int i = 0; i < d_->nested_type_count(); ++i) {
      const pb::Descriptor* n = d_->nested_type(i);
      if (n->options().map_entry()) continue;
      types += "  using " + names_.nested.at(n) + " = " + QualifiedName(n, options_) + ";\n";
    }
    for (int i = 0; i < d_->enum_type_count(); ++i) {
      const pb::EnumDescriptor* e = d_->enum_type(i);
      types += "  using " + names_.nested.at(e) + " = " + QualifiedName(e, options_) + ";\n";
    }
    return Fill(R"(class $name$ final : public ::reedrpc::proto::Message {
 public:
  static constexpr ::std::string_view kFullName = "$full_name$";
$types$$cases$
  $name$() = default;
  $name$(const $name$&) = default;
  $name$($name$&&) noexcept = default;
  $name$& operator=(const $name$&) = default;
  $name$& operator=($name$&&) noexcept = default;
  ~$name$() override;

$members$
$accessors$  const ::std::string& unknown_fields() const { return unknown_; }

  ::std::optional<::reedrpc::proto::ProtoError> EncodeTo(::std::string& rp_out) const override;
  ::std::optional<::reedrpc::proto::ProtoError> DecodeFrom(
      ::std::span<const ::std::uint8_t> rp_bytes) override;
  void Reset() override;
$missing$
  // For the runtime's codecs: the encoded size (kept for the writer), the
  // writer (nullptr on invalid UTF-8) and the reader that merges into this
  // message.
  ::std::size_t EncodedSize() const;
  ::std::size_t CachedEncodedSize() const { return cached_size_.get(); }
  ::std::uint8_t* Write(::std::uint8_t* rp_p) const;
  ::std::optional<::reedrpc::proto::ProtoError> MergeWire(
      ::reedrpc::ByteReader& rp_in, ::reedrpc::proto::DecodeState& rp_state);

  // Field by field, the unrecognised fields' bytes included; floating-point
  // fields compare as numbers (NaN differs from itself).
  friend bool operator==(const $name$&, const $name$&);

 private:
  ::std::string unknown_;
  ::reedrpc::proto::CachedSize cached_size_;
};

)",
                {{"name", TypeName(d_, options_)},
                 {"full_name", d_->full_name()},
                 {"types", types},
                 {"cases", OneofCases()},
                 {"members", Members()},
                 {"accessors", Accessors()},
                 {"missing", MissingRequiredDeclaration(d_, options_)}});
  }

  // Accessors that accept an absent message (nullptr).
  std::string FreeAccessors() const {
    std::string cls = QualifiedName(d_, options_);
    std::string out;
    for (const auto& f : fields_) out += f->FreeAccessor(cls);
    return out;
  }

 private:
  std::string OneofCases() const {
    std::ostringstream o;
    for (int i = 0; i < d_->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* od = d_->oneof_decl(i);
      const MessageNames::Oneof& n = names_.oneofs.at(od);
      o << "  // Which member of `" << n.member << "` is set: the variant's index.\n";
      o << "  enum class " << n.case_type << " : ::std::size_t {\n    kNotSet = 0,\n";
      for (int j = 0; j < od->field_count(); ++j) {
        o << "    " << names_.fields.at(od->field(j)).case_value << " = " << j + 1 << ",\n";
      }
      o << "  };\n";
    }
    return o.str();
  }

  std::string Members() const {
    std::ostringstream o;
    for (const auto& f : fields_) o << f->Member();
    for (int i = 0; i < d_->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* od = d_->oneof_decl(i);
      o << "  ::std::variant<::std::monostate";
      std::string numbers;
      for (int j = 0; j < od->field_count(); ++j) {
        for (const auto& f : fields_) {
          if (f->field().d == od->field(j)) o << ", " << f->field().type;
        }
        numbers +=
            (j ? ", " : "") + od->field(j)->name() + " = " + std::to_string(od->field(j)->number());
      }
      o << "> " << names_.oneofs.at(od).member << ";  // oneof: " << numbers << "\n";
    }
    return o.str();
  }

  std::string Accessors() const {
    std::ostringstream o;
    for (const auto& f : fields_) o << f->Accessors();
    for (int i = 0; i < d_->real_oneof_decl_count(); ++i) {
      const MessageNames::Oneof& n = names_.oneofs.at(d_->oneof_decl(i));
      o << "  " << n.case_type << " " << n.case_get << "() const { return static_cast<"
        << n.case_type << ">(" << n.member << ".index()); }\n";
    }
    return o.str();
  }

  const pb::Descriptor* d_;
  const Options& options_;
  const MessageNames& names_;
  std::vector<std::unique_ptr<FieldEmitter>> fields_;
};

std::string EnumDefinition(const pb::EnumDescriptor* e, const Options& options) {
  std::ostringstream o;
  o << "enum class " << TypeName(e, options) << " : ::std::int32_t {\n";
  for (int i = 0; i < e->value_count(); ++i) {
    o << "  " << ValueName(e->value(i)) << " = " << e->value(i)->number() << ",\n";
  }
  o << "};\n";
  o << EnumHelpersHeader(e, options);
  return o.str();
}

// The first line of every generated file.
std::string Banner(const pb::FileDescriptor* file) {
  return "// Generated by protoc-gen-reedrpc from " + CString(file->name()) + ". Do not edit.\n";
}

std::string Include(const std::string& path) { return "#include \"" + path + "\"\n"; }

std::string MessagesHeader(const pb::FileDescriptor* file, const Options& options) {
  const FileNames& names = NamesOf(file, options);
  auto messages = MessagesOf(file);
  std::string imports, usings, declarations, enums, classes, free;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports += Include(OutputPath(file->dependency(i), kMessagesHeaderSuffix));
  }
  // The runtime's names for encoding and its errors, where the file leaves
  // them free; generated code itself names them in full.
  for (const std::string& name : names.runtime_usings) {
    usings += "using ::reedrpc::proto::" + name + ";\n";
  }
  if (!usings.empty()) usings += "\n";
  for (const pb::Descriptor* m : messages) declarations += "class " + TypeName(m, options) + ";\n";
  if (!messages.empty()) declarations += "\n";
  for (const pb::EnumDescriptor* e : EnumsOf(file)) enums += EnumDefinition(e, options);
  for (const pb::Descriptor* m : messages) classes += MessageHeader(m, options).Class();
  if (!messages.empty()) free = "// Accessors that accept an absent message (nullptr).\n";
  for (const pb::Descriptor* m : messages) free += MessageHeader(m, options).FreeAccessors();
  return Fill(R"($banner$#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rpc/proto/codec.h"
#include "rpc/proto/message.h"
$imports$
$open$
$usings$$declarations$$enums$$classes$$free$
// The schema file's path and its serialized FileDescriptorProto, as entered
// in the process-wide schema table before main runs.
inline namespace $file_ns$ {
inline constexpr ::std::string_view $schema_path$ = $path$;
::std::span<const ::std::uint8_t> $schema_descriptor$();
}  // namespace $file_ns$

$close$)",
              {{"banner", Banner(file)},
               {"imports", imports},
               {"open", OpenNamespace(names.ns)},
               {"usings", usings},
               {"declarations", declarations},
               {"enums", enums},
               {"classes", classes},
               {"free", free},
               {"file_ns", names.file_ns},
               {"schema_path", names.schema_path},
               {"path", CString(file->name())},
               {"schema_descriptor", names.schema_descriptor},
               {"close", CloseNamespace(names.ns)}});
}

// ---- Messages: the source ---------------------------------------------------

std::string MessageSource(const pb::Descriptor* d, const Options& options) {
  std::string cls = TypeName(d, options);
  std::vector<std::unique_ptr<FieldEmitter>> fields = EmittersOf(d, options);
  std::string definitions, equal, reset, size, write, read, missing;
  for (const auto& f : fields) definitions += f->Definitions(cls);
  // The members of a oneof share one variant: compared and reset once.
  std::vector<const FieldEmitter*> once;
  for (const auto& f : fields) {
    if (once.empty() || once.back()->field().member != f->field().member) once.push_back(f.get());
  }
  for (const FieldEmitter* f : once) {
    const std::string& m = f->field().member;
    equal += "rp_a." + m + " == rp_b." + m + " &&\n         ";
    reset += "  " + f->Reset() + "\n";
  }
  for (const auto& f : fields) {
    size += f->SizeLine();
    write += f->WriteLines();
  }
  if (!fields.empty()) {
    read = "    switch (rp_key.field_number) {\n";
    for (const auto& f : fields) read += f->ReadCase();
    read += "      default:\n        break;\n    }\n";
  }
  std::vector<Field> plain;
  for (const auto& f : fields) plain.push_back(f->field());
  return Fill(R"($cls$::~$cls$() = default;

$definitions$bool operator==(const $cls$& rp_a, const $cls$& rp_b) {
  return $equal$rp_a.unknown_ == rp_b.unknown_;
}

::std::optional<::reedrpc::proto::ProtoError> $cls$::EncodeTo(::std::string& rp_out) const {
  return $codec$::EncodeMessage(*this, rp_out);
}

::std::optional<::reedrpc::proto::ProtoError> $cls$::DecodeFrom(::std::span<const ::std::uint8_t> rp_bytes) {
  return $codec$::DecodeMessage(*this, rp_bytes);
}

void $cls$::Reset() {
$reset$  unknown_.clear();
}

::std::size_t $cls$::EncodedSize() const {
  ::std::size_t rp_n = unknown_.size();
$size$  cached_size_.set(rp_n);
  return rp_n;
}

::std::uint8_t* $cls$::Write(::std::uint8_t* rp_p) const {
$write$  return $codec$::WriteRaw(rp_p, unknown_);
}

::std::optional<::reedrpc::proto::ProtoError> $cls$::MergeWire(::reedrpc::ByteReader& rp_in,
    [[maybe_unused]] ::reedrpc::proto::DecodeState& rp_state) {
  while (!rp_in.empty()) {
    ::reedrpc::proto::Key rp_key;
    if (!::reedrpc::proto::ReadKey(rp_in, rp_key)) {
      return ::reedrpc::proto::ProtoError::WireFormat();
    }
    $codec$::Step rp_step = $codec$::Step::kNotMine;
$read$    if (rp_step != $codec$::Step::kRead) {
      if (auto rp_error = $codec$::AfterField(rp_step, rp_in, rp_key, unknown_)) return rp_error;
    }
  }
  return ::std::nullopt;
}

$missing$)",
              {{"cls", cls},
               {"codec", NamesOf(d->file(), options).codec},
               {"definitions", definitions},
               {"equal", equal},
               {"reset", reset},
               {"size", size},
               {"write", write},
               {"read", read},
               {"missing", MissingRequiredDefinition(d, plain, options)}});
}

std::string MessagesSource(const pb::FileDescriptor* file, const Options& options) {
  const FileNames& names = NamesOf(file, options);
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  std::string descriptor;
  proto.SerializeToString(&descriptor);
  std::string bytes;
  for (size_t i = 0; i < descriptor.size(); i += 64) {
    bytes += "      " + CString(descriptor.substr(i, 64)) + "\n";
  }
  if (descriptor.empty()) bytes = "      \"\"\n";
  std::string rest;
  for (const pb::EnumDescriptor* e : EnumsOf(file)) rest += EnumHelpersSource(e, options);
  for (const pb::Descriptor* m : MessagesOf(file)) rest += MessageSource(m, options);
  return Fill(R"($banner$$header$
#include <cstdio>
#include <cstdlib>

#include "rpc/proto/schema.h"

$open$namespace {
namespace $codec$ = ::reedrpc::proto::codec;
}  // namespace

inline namespace $file_ns$ {

::std::span<const ::std::uint8_t> $schema_descriptor$() {
  static constexpr char rp_descriptor[] =
$bytes$      ;
  return {reinterpret_cast<const ::std::uint8_t*>(rp_descriptor), sizeof(rp_descriptor) - 1};
}

// Enters the schema in the process-wide table at program start. A conflict
// means two copies of this schema were linked into one program: a build
// fault that no run can recover from.
[[maybe_unused]] const bool $registered$ = [] {
  auto rp_error = ::reedrpc::proto::SchemaRegistry::Global().Register($schema_descriptor$());
  if (rp_error) {
    ::std::fprintf(stderr, "%s: %s\n", $path$, rp_error->c_str());
    ::std::abort();
  }
  return true;
}();

}  // namespace $file_ns$

$rest$$close$)",
              {{"banner", Banner(file)},
               {"header", Include(OutputPath(file, kMessagesHeaderSuffix))},
               {"open", OpenNamespace(names.ns)},
               {"codec", names.codec},
               {"file_ns", names.file_ns},
               {"schema_descriptor", names.schema_descriptor},
               {"bytes", bytes},
               {"registered", names.registered},
               {"path", CString(file->name())},
               {"rest", rest},
               {"close", CloseNamespace(names.ns)}});
}

// ---- Services ---------------------------------------------------------------

struct Method {
  const pb::MethodDescriptor* d;
  std::string name, constant, in, out, path;
};

// The methods of a service with their C++ names, which must differ from the
// client classes' own (the implementation's member `cc`).
std::vector<Method> MethodsOf(const pb::ServiceDescriptor* svc, const FileNames::Service& names,
                              const Options& options) {
  Scope scope;
  for (const std::string& own : {names.iface, names.impl, std::string("cc")}) scope.Reserve(own);
  for (const char* own : {"rp_ctx", "rp_in", "rp_opts", "rp_cc", "rp_empty"}) scope.Reserve(own);
  std::vector<Method> out;
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* m = svc->method(i);
    out.push_back({m, scope.Take(m->name()), "", QualifiedName(m->input_type(), options),
                   QualifiedName(m->output_type(), options),
                   "/" + svc->full_name() + "/" + m->name()});
  }
  for (Method& m : out) m.constant = scope.Take("k" + m.d->name() + "Method");
  return out;
}

bool Streams(const pb::MethodDescriptor* m) {
  return m->client_streaming() || m->server_streaming();
}

bool HasStreaming(const pb::FileDescriptor* file) {
  for (int s = 0; s < file->service_count(); ++s) {
    for (int i = 0; i < file->service(s)->method_count(); ++i) {
      if (Streams(file->service(s)->method(i))) return true;
    }
  }
  return false;
}

// A method's declaration in the client classes. A unary method gives the
// response; a streaming one the open stream, a server-streaming one with
// its one request already sent.
std::string CallDeclaration(const Method& m) {
  if (!Streams(m.d)) {
    return "  $virtual$::reedrpc::Result<::std::unique_ptr<$out$>> $method$(\n"
           "      const ::reedrpc::CallContext& ctx, const $in$* in,\n"
           "      ::std::span<const ::reedrpc::CallOption> opts = {})$end$;\n";
  }
  std::string in = m.d->client_streaming() ? "" : " const $in$* in,";
  return "  $virtual$::reedrpc::Result<::std::unique_ptr<::reedrpc::call::TypedStream<$in$, "
         "$out$>>>\n  $method$(const ::reedrpc::CallContext& ctx," +
         in + "\n      ::std::span<const ::reedrpc::CallOption> opts = {})$end$;\n";
}

// A method's definition in the implementation class. A null request of a
// server-streaming call is sent as the empty message, as for a unary one.
std::string CallDefinition(const Method& m) {
  if (!Streams(m.d)) {
    return R"(::reedrpc::Result<::std::unique_ptr<$out$>> $impl$::$method$(
    const ::reedrpc::CallContext& rp_ctx, const $in$* rp_in,
    ::std::span<const ::reedrpc::CallOption> rp_opts) {
  return ::reedrpc::TypedCall<$out$>(cc, rp_ctx, $iface$::$constant$, rp_in, rp_opts);
}

)";
  }
  if (m.d->client_streaming()) {
    return R"(::reedrpc::Result<::std::unique_ptr<::reedrpc::call::TypedStream<$in$, $out$>>>
$impl$::$method$(const ::reedrpc::CallContext& rp_ctx,
    ::std::span<const ::reedrpc::CallOption> rp_opts) {
  return ::reedrpc::call::OpenTypedStream<$in$, $out$>(cc, rp_ctx, $iface$::$constant$, rp_opts);
}

)";
  }
  return R"(::reedrpc::Result<::std::unique_ptr<::reedrpc::call::TypedStream<$in$, $out$>>>
$impl$::$method$(const ::reedrpc::CallContext& rp_ctx, const $in$* rp_in,
    ::std::span<const ::reedrpc::CallOption> rp_opts) {
  $in$ rp_empty;
  return ::reedrpc::call::OpenTypedStream<$in$, $out$>(
      cc, rp_ctx, $iface$::$constant$, rp_opts, rp_in ? rp_in : &rp_empty);
}

)";
}

std::map<std::string, std::string> VarsOf(const FileNames::Service& n, const Method& m) {
  return {{"iface", n.iface}, {"impl", n.impl}, {"method", m.name}, {"constant", m.constant},
          {"path", m.path},   {"in", m.in},     {"out", m.out}};
}

std::string ServicesHeader(const pb::FileDescriptor* file, const Options& options) {
  const FileNames& names = NamesOf(file, options);
  std::string services;
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* svc = file->service(s);
    const FileNames::Service& n = names.services[s];
    std::string constants, calls, overrides;
    for (const Method& m : MethodsOf(svc, n, options)) {
      auto vars = VarsOf(n, m);
      constants += Fill("  static constexpr ::std::string_view $constant$ = \"$path$\";\n", vars);
      const std::string call = CallDeclaration(m);
      vars["virtual"] = "virtual ";
      vars["end"] = " = 0";
      calls += Fill(call.c_str(), vars);
      vars["virtual"] = "";
      vars["end"] = " override";
      overrides += Fill(call.c_str(), vars);
    }
    services += Fill(R"(// The typed client of $full_name$.
class $iface$ {
 public:
$constants$
  virtual ~$iface$() = default;
  // Each gives the new response, or the call's error; never both.
$calls$};

class $impl$ final : public $iface$ {
 public:
  explicit $impl$(::reedrpc::ClientConnInterface* connection) : cc(connection) {}

$overrides$
  ::reedrpc::ClientConnInterface* const cc;
};

// Cannot fail and does no input or output.
::std::unique_ptr<$iface$> $make$(::reedrpc::ClientConnInterface* cc);

)",
                     {{"full_name", svc->full_name()},
                      {"iface", n.iface},
                      {"impl", n.impl},
                      {"make", n.make},
                      {"constants", constants},
                      {"calls", calls},
                      {"overrides", overrides}});
  }
  return Fill(R"($banner$//
// A typed client holds the connection (cc) without owning it: the connection
// must stay open while calls are made, and the client never closes it. A
// client has no mutable state, so calls may run through it from several
// threads at once; each call gets its own stream.
#pragma once

#include <memory>
#include <span>
#include <string_view>

$messages$#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/call/call_option.h"
$streams$
$open$
$services$$close$)",
              {{"banner", Banner(file)},
               {"messages", Include(OutputPath(file, kMessagesHeaderSuffix))},
               {"streams", HasStreaming(file) ? "#include \"rpc/call/typed_stream.h\"\n" : ""},
               {"open", OpenNamespace(names.ns)},
               {"services", services},
               {"close", CloseNamespace(names.ns)}});
}

std::string ServicesSource(const pb::FileDescriptor* file, const Options& options) {
  const FileNames& names = NamesOf(file, options);
  std::string calls;
  for (int s = 0; s < file->service_count(); ++s) {
    const FileNames::Service& n = names.services[s];
    for (const Method& m : MethodsOf(file->service(s), n, options)) {
      calls += Fill(CallDefinition(m).c_str(), VarsOf(n, m));
    }
    calls += Fill(R"(::std::unique_ptr<$iface$> $make$(::reedrpc::ClientConnInterface* rp_cc) {
  return ::std::make_unique<$impl$>(rp_cc);
}

)",
                  {{"iface", n.iface}, {"impl", n.impl}, {"make", n.make}});
  }
  return Fill(R"($banner$$header$
#include "rpc/call/typed_call.h"

$open$
$calls$$close$)",
              {{"banner", Banner(file)},
               {"header", Include(OutputPath(file, kServicesHeaderSuffix))},
               {"open", OpenNamespace(names.ns)},
               {"calls", calls},
               {"close", CloseNamespace(names.ns)}});
}

// A generated file includes the headers of the schema and of its imports
// by path, and an #include line has no escapes.
std::optional<std::string> CheckIncludable(const pb::FileDescriptor* file) {
  std::vector<const pb::FileDescriptor*> files = {file};
  for (int i = 0; i < file->dependency_count(); ++i) files.push_back(file->dependency(i));
  for (const pb::FileDescriptor* f : files) {
    for (unsigned char c : f->name()) {
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
        return "the file name " + CString(f->name()) +
               " holds a character that an #include line cannot carry (a quote, a backslash "
               "or a control character)";
      }
    }
  }
  return std::nullopt;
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
      } else if (!item.empty() && item != "skip_streaming") {
        // skip_streaming once left streaming methods out; it is still
        // accepted so that old build scripts run.
        *error = "unknown parameter \"" + item + "\" (known: namespace=..., skip_streaming)";
        return false;
      }
    }
    std::vector<const pb::FileDescriptor*> all;
    context->ListParsedFiles(&all);
    for (const pb::FileDescriptor* f : all) options.generating.insert(f->name());

    if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 &&
        file->syntax() != pb::FileDescriptor::SYNTAX_PROTO2) {
      *error = "only proto2 and proto3 files are supported, not editions";
      return false;
    }
    if (auto bad = CheckIncludable(file)) {
      *error = *bad;
      return false;
    }
    WriteFile(context, OutputPath(file, kMessagesHeaderSuffix), MessagesHeader(file, options));
    WriteFile(context, OutputPath(file, kMessagesSourceSuffix), MessagesSource(file, options));
    WriteFile(context, OutputPath(file, kServicesHeaderSuffix), ServicesHeader(file, options));
    WriteFile(context, OutputPath(file, kServicesSourceSuffix), ServicesSource(file, options));
    return true;
  }
};

}  // namespace
}  // namespace reedrpc::gen

int main(int argc, char* argv[]) {
  reedrpc::gen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
