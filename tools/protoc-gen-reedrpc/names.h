// How proto names become C++ names in generated code: namespaces, class and
// member names, header paths.
//
// A schema may use any name protoc accepts, so every C++ name the generated
// code declares is handed out by a Scope: C++ keywords and the names of the
// C library's and POSIX's macros get a trailing underscore, and a name that
// would meet one handed out earlier in the same scope gets further
// underscores until it is free. What comes first keeps its name:
// - in a file's namespace: the names of the same-namespace files it imports,
//   then its messages and enums (outer ones before nested ones), the enum
//   helpers, the typed clients, the schema's path and descriptor;
// - in a message class: the generated code's own names (the runtime's
//   interface, and every parameter and local, which start with `rp_`), the
//   nested types, the oneof case types, the accessors, then the data
//   members. Accessors also avoid the namespace's names, since each has a
//   free twin there that accepts an absent message.
// Generated code names every type from the global namespace (`::std::...`,
// `::reedrpc::...`, `::pkg::Type`), so no schema name can hide one.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace reedrpc::gen {

namespace pb = google::protobuf;

// The options of one protoc run.
struct Options {
  std::string ns;                    // namespace=..., for the files given on the command line
  std::set<std::string> generating;  // the files given on the command line
};

// "word", or "word_" for a C++ keyword or a macro name.
std::string Identifier(std::string_view name);

// "Accessor" form of a field name: kind -> Kind, game_id -> GameId.
std::string CamelName(std::string_view name);

// The names declared in one C++ scope.
class Scope {
 public:
  // Marks `name` as taken as it stands.
  void Reserve(std::string_view name) { taken_.emplace(name); }
  void Merge(const Scope& other) { taken_.insert(other.taken_.begin(), other.taken_.end()); }
  bool Has(std::string_view name) const { return taken_.find(name) != taken_.end(); }
  // Identifier(wanted), with further underscores until no earlier name
  // meets it; the result is taken from then on.
  std::string Take(std::string_view wanted);

 private:
  std::set<std::string, std::less<>> taken_;
};

// Files from Google's own package are generated under a folder and namespace
// of ours, so that their headers and classes never meet those of the library
// that usually provides them.
bool IsWellKnown(const pb::FileDescriptor* file);

// The suffixes of the four files generated from one schema file: its
// messages, and the typed clients of its services.
inline constexpr std::string_view kMessagesHeaderSuffix = ".pb.h";
inline constexpr std::string_view kMessagesSourceSuffix = ".pb.cc";
inline constexpr std::string_view kServicesHeaderSuffix = "_grpc.pb.h";
inline constexpr std::string_view kServicesSourceSuffix = "_grpc.pb.cc";

// The path of a generated file: "dir/name" + one of the suffixes above.
std::string OutputPath(const pb::FileDescriptor* file, std::string_view suffix);

// What a file declares at namespace scope.
struct FileNames {
  struct EnumHelpers {
    std::string name, parse, is_valid, min, max;
    std::string table;  // the source file's table of values
  };
  struct Service {
    std::string iface, impl, make;  // FooClient, fooClient, NewFooClient
  };
  std::string ns;  // "a::b" (no leading colons); empty for a file with no package
  std::map<const void*, std::string> types;  // Descriptor* or EnumDescriptor* -> name
  std::map<const pb::EnumDescriptor*, EnumHelpers> enum_helpers;
  std::vector<Service> services;  // in the file's order
  std::string file_ns;            // the inline namespace of the file's own names
  std::string schema_path, schema_descriptor;
  std::string registered;  // the source file's variable whose initialiser enters the schema
  std::string codec;       // the source file's alias of ::reedrpc::proto::codec
  std::vector<std::string> runtime_usings;  // runtime names the namespace may use plainly
  // Every name above, and those of the same-namespace files it imports.
  Scope scope;
  // The free accessors of this file and of the same-namespace files it
  // imports: functions, which overload one another.
  std::set<std::string> functions;
};
const FileNames& NamesOf(const pb::FileDescriptor* file, const Options& options);

// What one message class declares.
struct MessageNames {
  struct Field {
    std::string member;  // the data member (a oneof member: the variant's)
    std::string get, set, mutable_;
    std::string case_value;  // a oneof member: its enumerator in the case type
  };
  struct Oneof {
    std::string member, case_type, case_get;
  };
  std::map<const void*, std::string> nested;  // nested Descriptor* or EnumDescriptor* -> alias
  std::map<const pb::FieldDescriptor*, Field> fields;
  std::map<const pb::OneofDescriptor*, Oneof> oneofs;
};
const MessageNames& NamesOf(const pb::Descriptor* message, const Options& options);

// The enumerator of an enum value (unique within its enum class).
std::string ValueName(const pb::EnumValueDescriptor* v);

// The C++ name of a message or enum, qualified from the global namespace:
// "::ns::Outer_Inner".
std::string QualifiedName(const pb::Descriptor* d, const Options& options);
std::string QualifiedName(const pb::EnumDescriptor* d, const Options& options);
// The same within its own namespace.
std::string TypeName(const pb::Descriptor* d, const Options& options);
std::string TypeName(const pb::EnumDescriptor* d, const Options& options);

}  // namespace reedrpc::gen
