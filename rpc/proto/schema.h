// The run-time description of a schema file, built from its serialized
// descriptor (the standard FileDescriptorProto bytes), and the process-wide
// table in which schema files are entered under their path and full names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rpc/base/mutex.h"

namespace reedrpc::proto {

struct FieldSchema {
  std::string name;
  int32_t number = 0;
  int32_t label = 0;  // 1 optional, 2 required, 3 repeated
  int32_t type = 0;   // 9 string, ...
  std::string json_name;
};

struct MessageSchema {
  std::string full_name;
  std::vector<FieldSchema> fields;
  std::vector<MessageSchema> nested;    // messages declared inside this one
  std::vector<std::string> enum_names;  // full names of the enums declared inside
};

struct MethodSchema {
  std::string name;
  std::string full_name;  // package.Service.Method
  std::string path;       // /package.Service/Method
  std::string input_type;
  std::string output_type;
  bool client_streaming = false;
  bool server_streaming = false;
};

struct ServiceSchema {
  std::string full_name;
  std::vector<MethodSchema> methods;
};

struct FileSchema {
  std::string path;
  std::string package;
  std::string syntax;
  std::vector<MessageSchema> messages;
  std::vector<std::string> enum_names;  // full names of the file's top-level enums
  std::vector<ServiceSchema> services;
};

// Reads a FileDescriptorProto. Fails (nullopt) on malformed bytes or on a
// message, enum or service without a name.
std::optional<FileSchema> ParseFileDescriptor(std::span<const uint8_t> bytes);

// The process-wide table. Thread-safe.
class SchemaRegistry {
 public:
  static SchemaRegistry& Global();

  // Builds the description from `descriptor` and enters it under the file's
  // path and every full name it declares. Returns an error text, and enters
  // nothing, if the bytes do not parse or any of the names is taken.
  std::optional<std::string> Register(std::span<const uint8_t> descriptor);

  const FileSchema* FindFile(const std::string& path) const;
  // The file that declares a message, service or method of this full name.
  const FileSchema* FindByName(const std::string& full_name) const;

 private:
  mutable Mutex mu_;
  std::vector<std::unique_ptr<FileSchema>> files_ RP_GUARDED_BY(mu_);
  std::map<std::string, const FileSchema*> by_path_ RP_GUARDED_BY(mu_);
  std::map<std::string, const FileSchema*> by_name_ RP_GUARDED_BY(mu_);
};

}  // namespace reedrpc::proto
