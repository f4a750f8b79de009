// Generated code beside the message classes: the helpers of each enum and
// the check of required fields.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "tools/protoc-gen-reedrpc/fields.h"

namespace reedrpc::gen {

// Declarations at namespace scope, beside the enum: <Enum>_Name, _Parse,
// _IsValid, _MIN and _MAX.
std::string EnumHelpersHeader(const pb::EnumDescriptor* e, const Options& options);
// Their definitions, on a table of the enum's values sorted by number.
std::string EnumHelpersSource(const pb::EnumDescriptor* e, const Options& options);

// The declaration and definition of MissingRequired() for a message whose
// closure has required fields (ChecksRequired), or "" for any other.
std::string MissingRequiredDeclaration(const pb::Descriptor* d, const Options& options);
std::string MissingRequiredDefinition(const pb::Descriptor* d, const std::vector<Field>& fields,
                                      const Options& options);

}  // namespace reedrpc::gen
