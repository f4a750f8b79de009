// What the generator needs to know of one field: its shape, the C++ types
// and the codec that reads and writes it.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "tools/protoc-gen-reedrpc/names.h"

namespace reedrpc::gen {

enum class Shape {
  kSingular,  // implicit presence: the default is not written
  kOptional,  // explicit presence (proto2, proto3 `optional`): std::optional<T>
  kMessage,   // a message: Box<T>
  kRepeated,  // std::vector<T>
  kMap,       // std::map<K, V>
  kOneof,     // one member of a std::variant
};

struct Field {
  const pb::FieldDescriptor* d = nullptr;
  Shape shape = Shape::kSingular;
  std::string member;     // the data member (for a oneof member: the variant's)
  std::string get;        // GetName
  std::string set;        // SetName: oneof members only
  std::string mutable_;   // MutableName: message members of a oneof only
  std::string case_type;  // oneof members: the case type and enumerator
  std::string case_value;
  std::string element;    // C++ type of one value (the map's value for maps)
  std::string runtime;    // "rp_codec::": the source file's alias of the codec namespace
  std::string codec;      // codec of one value
  std::string key_codec;  // maps only
  std::string key_type;   // maps only
  std::string type;       // C++ type of the data member
  std::string zero;       // the default value of `element`
  std::string fallback;   // what Get gives when unset: the declared default
                          // (a std::string_view for strings and bytes)
  uint32_t tag = 0;       // key as a number, as written
  size_t variant_index = 0;
  bool may_fail = false;  // writing can meet invalid UTF-8
  bool is_message = false;
  bool is_string = false;        // string or bytes: std::string, read as string_view
  bool required = false;         // proto2 `required`
  bool checks_required = false;  // holds messages whose closure has required fields
};

// Whether `message` or any message it holds has a required field, so that
// its class carries MissingRequired().
bool ChecksRequired(const pb::Descriptor* message);

// A C++ string literal of any bytes.
std::string CString(const std::string& bytes);

// The fields of `message` in ascending order of number.
std::vector<Field> FieldsOf(const pb::Descriptor* message, const Options& options);

}  // namespace reedrpc::gen
