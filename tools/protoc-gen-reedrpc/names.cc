#include "tools/protoc-gen-reedrpc/names.h"

#include <cctype>
#include <set>

namespace reedrpc::gen {

std::string Identifier(std::string_view name) {
  static const std::set<std::string_view> kKeywords = {
      "alignas",       "alignof",     "and",
      "and_eq",        "asm",         "auto",
      "bitand",        "bitor",       "bool",
      "break",         "case",        "catch",
      "char",          "char8_t",     "char16_t",
      "char32_t",      "class",       "compl",
      "concept",       "const",       "consteval",
      "constexpr",     "constinit",   "const_cast",
      "continue",      "co_await",    "co_return",
      "co_yield",      "decltype",    "default",
      "delete",        "do",          "double",
      "dynamic_cast",  "else",        "enum",
      "explicit",      "export",      "extern",
      "false",         "float",       "for",
      "friend",        "goto",        "if",
      "inline",        "int",         "long",
      "mutable",       "namespace",   "new",
      "noexcept",      "not",         "not_eq",
      "nullptr",       "operator",    "or",
      "or_eq",         "private",     "protected",
      "public",        "register",    "reinterpret_cast",
      "requires",      "return",      "short",
      "signed",        "sizeof",      "static",
      "static_assert", "static_cast", "struct",
      "switch",        "template",    "this",
      "thread_local",  "throw",       "true",
      "try",           "typedef",     "typeid",
      "typename",      "union",       "unsigned",
      "using",         "virtual",     "void",
      "volatile",      "wchar_t",     "while",
      "xor",           "xor_eq",      "NULL",
      "assert",        "errno",       "EOF",
      "major",         "minor",       "stdin",
      "stdout",        "stderr",
  };
  std::string out(name);
  if (kKeywords.count(name)) out += "_";
  return out;
}

std::string CamelName(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  return out;
}

bool IsWellKnown(const pb::FileDescriptor* file) {
  return file->name().rfind("google/protobuf/", 0) == 0;
}

std::string Namespace(const pb::FileDescriptor* file, const Options& options) {
  if (!options.ns.empty() && options.generating.count(file->name())) return options.ns;
  if (IsWellKnown(file)) return "reedrpc::wellknown";
  std::string out;
  std::string part;
  auto flush = [&] {
    if (!out.empty()) out += "::";
    out += Identifier(part);
    part.clear();
  };
  for (char c : file->package()) {
    if (c == '.') {
      flush();
    } else {
      part += c;
    }
  }
  if (!part.empty()) flush();
  return out;
}

std::string OutputPath(const pb::FileDescriptor* file, std::string_view suffix) {
  std::string base = file->name();
  if (base.size() > 6 && base.compare(base.size() - 6, 6, ".proto") == 0) {
    base.resize(base.size() - 6);
  }
  if (IsWellKnown(file)) base = "reedrpc/wellknown/" + base;
  return base + std::string(suffix);
}

namespace {

template <class D>
std::string Flat(const D* d) {
  std::string name = d->name();
  for (const pb::Descriptor* outer = d->containing_type(); outer != nullptr;
       outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return Identifier(name);
}

}  // namespace

std::string FlatName(const pb::Descriptor* d) { return Flat(d); }
std::string FlatName(const pb::EnumDescriptor* d) { return Flat(d); }

std::string MemberName(const pb::FieldDescriptor* f) {
  // Names the generated class itself uses.
  static const std::set<std::string> kTaken = {"kFullName",         "unknown_fields", "EncodeTo",
                                               "DecodeFrom",        "Reset",          "EncodedSize",
                                               "CachedEncodedSize", "Write",          "MergeWire",
                                               "unknown_",          "cached_size_"};
  std::string name = Identifier(f->name());
  if (kTaken.count(name)) name += "_";
  return name;
}

std::string OneofMemberName(const pb::OneofDescriptor* o) { return Identifier(o->name()); }

}  // namespace reedrpc::gen
