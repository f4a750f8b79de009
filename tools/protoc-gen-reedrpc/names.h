// How proto names become C++ names in generated code: namespaces, class and
// member names (C++ keywords get a trailing underscore), header paths, and
// the codec and member type of each field.
#pragma once

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <string_view>

namespace reedrpc::gen {

namespace pb = google::protobuf;

// The options of one protoc run.
struct Options {
  std::string ns;  // namespace=..., for the files given on the command line
  bool skip_streaming = false;
  std::set<std::string> generating;  // the files given on the command line
};

// "word" or "word_" for a C++ keyword.
std::string Identifier(std::string_view name);

// "Accessor" form of a field name: kind -> Kind, game_id -> GameId.
std::string CamelName(std::string_view name);

// Files from Google's own package are generated under a folder and namespace
// of ours, so that their headers and classes never meet those of the library
// that usually provides them.
bool IsWellKnown(const pb::FileDescriptor* file);

// "a::b" (no leading colons); empty for a file with no package.
std::string Namespace(const pb::FileDescriptor* file, const Options& options);

// The path of a generated file: "dir/name" + suffix (".pb.h", "_grpc.pb.cc").
std::string OutputPath(const pb::FileDescriptor* file, std::string_view suffix);

// The name of a message or enum in its file's namespace: Outer_Inner.
std::string FlatName(const pb::Descriptor* d);
std::string FlatName(const pb::EnumDescriptor* d);

// The members of a message and the names used for them.
std::string MemberName(const pb::FieldDescriptor* f);
std::string OneofMemberName(const pb::OneofDescriptor* o);

}  // namespace reedrpc::gen
