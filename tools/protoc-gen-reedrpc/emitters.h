// What generated code says of one field, in one place for each shape of
// field: its data member, accessors and free accessor, definitions outside
// the class, and its lines in the size, write, read and reset functions.
// What the members of one oneof share (the variant, its case type, one reset
// and one comparison) is the message's to write.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/protoc-gen-reedrpc/fields.h"

namespace reedrpc::gen {

class FieldEmitter {
 public:
  explicit FieldEmitter(Field f) : f_(std::move(f)) {}
  virtual ~FieldEmitter() = default;
  FieldEmitter(const FieldEmitter&) = delete;
  FieldEmitter& operator=(const FieldEmitter&) = delete;

  const Field& field() const { return f_; }

  // "  T name;  // field N": the data member ("" for a oneof member, which
  // lives in the oneof's variant).
  virtual std::string Member() const;
  // The accessors declared or defined in the class.
  virtual std::string Accessors() const = 0;
  // The accessor of the namespace that takes an absent message (nullptr).
  std::string FreeAccessor(const std::string& cls) const;
  // Member functions defined in the source file.
  virtual std::string Definitions(const std::string& cls) const;
  // Lines of EncodedSize(), Write() and MergeWire()'s switch.
  std::string SizeLine() const;
  std::string WriteLines() const;
  std::string ReadCase() const;
  // The statement of Reset() that empties the field.
  virtual std::string Reset() const = 0;

 protected:
  // The runtime's field helpers: Size<name>, Write<name> and Read<reader>,
  // with their template arguments ("<C>").
  virtual std::string HelperName() const = 0;
  virtual std::string ReaderName() const { return HelperName(); }
  virtual std::string HelperArguments() const { return "<" + f_.codec + ">"; }
  // The arguments of the helper's reader after the field's member.
  virtual std::string ReadArguments() const { return ", rp_state"; }

  Field f_;
};

// The emitters of a message's fields, in ascending order of number.
std::vector<std::unique_ptr<FieldEmitter>> EmittersOf(const pb::Descriptor* message,
                                                      const Options& options);

// `text` with each $name$ replaced by vars' value.
std::string Fill(const char* text, const std::map<std::string, std::string>& vars);

}  // namespace reedrpc::gen
