/*
 * Writes the C++ text of the enum helpers and of the required-field check. For an enum, the header
 * function declares what the source function defines, and both take the names from the same
 * NamesOf entry, so the two outputs agree. The generated lookups share one table of numbers and
 * names. For a message, declaration and definition depend on the same ChecksRequired test, so both
 * appear or neither does.
 */
#include "tools/protoc-gen-reedrpc/extras.h"

#include <algorithm>
#include <sstream>

namespace reedrpc::gen {
namespace {

std::string Value(const std::string& type, int number) {
  // The cast is needed because an integer does not convert to an enum implicitly; -1 for type E
  // gives "static_cast<E>(-1)".
  return "static_cast<" + type + ">(" + std::to_string(number) + ")";
}

}  // namespace

std::string EnumHelpersHeader(const pb::EnumDescriptor* e, const Options& options) {
  const FileNames::EnumHelpers& h = NamesOf(e->file(), options).enum_helpers.at(e);
  std::string type = QualifiedName(e, options);
  // Starting from the first value rather than 0 keeps the range right for enums without a 0:
  // values 3, 7 and 5 give 3 and 7. Protobuf requires at least one value, so index 0 exists.
  int lo = e->value(0)->number();
  int hi = lo;
  for (int i = 1; i < e->value_count(); ++i) {
    lo = std::min(lo, e->value(i)->number());
    hi = std::max(hi, e->value(i)->number());
  }
  std::ostringstream o;
  o << "// The name of a value (the first declared, for aliases), or \"\" for an\n"
       "// undeclared number; the value of a name; whether a number is declared.\n";
  o << "::std::string_view " << h.name << "(" << type << " rp_value);\n";
  o << "bool " << h.parse << "(::std::string_view rp_name, " << type << "* rp_value);\n";
  o << "bool " << h.is_valid << "(::std::int32_t rp_value);\n";
  o << "inline constexpr " << type << " " << h.min << " = " << Value(type, lo) << ";\n";
  o << "inline constexpr " << type << " " << h.max << " = " << Value(type, hi) << ";\n\n";
  return o.str();
}

std::string EnumHelpersSource(const pb::EnumDescriptor* e, const Options& options) {
  const FileNames::EnumHelpers& h = NamesOf(e->file(), options).enum_helpers.at(e);
  const std::string codecs = NamesOf(e->file(), options).codec + "::";
  std::string type = QualifiedName(e, options);
  std::vector<const pb::EnumValueDescriptor*> values;
  for (int i = 0; i < e->value_count(); ++i) values.push_back(e->value(i));
  // The sort must be stable so that aliases stay in declared order. A=1, B=0, C=1 becomes B, A, C,
  // with A, the first declared name for 1, ahead of C.
  std::stable_sort(values.begin(), values.end(),
                   [](auto* a, auto* b) { return a->number() < b->number(); });
  std::string span = "::std::span<const " + codecs + "EnumValueName>(" + h.table + ")";
  std::ostringstream o;
  o << "namespace {\nconstexpr " << codecs << "EnumValueName " << h.table << "[] = {\n";
  for (const auto* v : values) {
    o << "    {" << v->number() << ", " << CString(v->name()) << "},\n";
  }
  o << "};\n}  // namespace\n\n";
  o << "::std::string_view " << h.name << "(" << type << " rp_value) {\n"
    << "  return " << codecs << "EnumName(" << span
    << ", static_cast<::std::int32_t>(rp_value));\n}\n\n";
  // The generated parser writes *rp_value only after the name is found, so a failed parse leaves
  // the caller's value as it was.
  o << "bool " << h.parse << "(::std::string_view rp_name, " << type << "* rp_value) {\n"
    << "  ::std::int32_t rp_number;\n"
    << "  if (!" << codecs << "EnumNumber(" << span << ", rp_name, rp_number)) return false;\n"
    << "  *rp_value = static_cast<" << type << ">(rp_number);\n  return true;\n}\n\n";
  // Takes a plain integer rather than the enum, so a number can be tested before it is cast.
  o << "bool " << h.is_valid << "(::std::int32_t rp_value) {\n"
    << "  return " << codecs << "EnumIsValid(" << span << ", rp_value);\n}\n\n";
  return o.str();
}

std::string MissingRequiredDeclaration(const pb::Descriptor* d, const Options&) {
  if (!ChecksRequired(d)) return "";
  return "  // The full name of the first required field not set, here or in a\n"
         "  // message held, or nullptr.\n"
         "  const char* MissingRequired() const;\n";
}

std::string MissingRequiredDefinition(const pb::Descriptor* d, const std::vector<Field>& fields,
                                      const Options& options) {
  if (!ChecksRequired(d)) return "";
  std::ostringstream o;
  o << "const char* " << TypeName(d, options) << "::MissingRequired() const {\n";
  const std::string codecs = NamesOf(d->file(), options).codec + "::";
  std::string last;
  for (const Field& f : fields) {
    if (f.required) {
      // The member must convert to bool, as an optional does. This test comes before the field's
      // own MissingIn check, so an absent field is reported by its own name.
      o << "  if (!" << f.member << ") return " << CString(f.d->full_name()) << ";\n";
    }
    // Only the last member checked is remembered, so neighbouring fields of one oneof give a
    // single check of their variant.
    if (!f.checks_required || f.member == last) continue;
    last = f.member;  // a oneof's members share one
    // The result of the nested check is passed up unchanged, so the caller gets the name of the
    // inner field and not of the one holding it.
    o << "  if (const char* rp_missing = " << codecs << "MissingIn(" << f.member
      << ")) return rp_missing;\n";
  }
  o << "  return nullptr;\n}\n\n";
  return o.str();
}

}  // namespace reedrpc::gen
