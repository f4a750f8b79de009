/*
 * Turns protobuf descriptors into the C++ names that generated code declares, with clashes
 * resolved once per schema file and the results kept for the whole process. The file-level NamesOf
 * first pulls in the names of imported files that share its C++ namespace, then names its own
 * types, enum helpers and clients, and last runs the message-level NamesOf on its messages. That
 * one reads the file's half-built entry back from the cache, so the order of steps in both
 * functions matters. Both caches are keyed by descriptor alone: one run must use the same Options
 * throughout and keep its descriptors alive. QualifiedName and TypeName are lookups into these
 * tables.
 */
#include "tools/protoc-gen-reedrpc/names.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "tools/protoc-gen-reedrpc/fields.h"

namespace reedrpc::gen {
namespace {

// C++20 keywords and alternative tokens.
constexpr std::string_view kKeywords[] = {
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
    "xor",           "xor_eq",
};

// The macros of the C library and POSIX headers (list_macro_names.sh).
constexpr std::string_view kMacros[] = {
#include "tools/protoc-gen-reedrpc/macro_names.inc"
};

bool IsReserved(std::string_view name) {
  // Built on the first call. The views point into the static arrays above, so nothing they refer
  // to goes away.
  static const std::set<std::string_view> kAll = [] {
    std::set<std::string_view> s(std::begin(kKeywords), std::end(kKeywords));
    s.insert(std::begin(kMacros), std::end(kMacros));
    return s;
  }();
  return kAll.count(name) != 0;
}

// The generated code's own names in a message class: the runtime's
// interface, and the parameters and locals of generated functions.
// clang-format off
constexpr std::string_view kClassOwnNames[] = {
    "kFullName", "unknown_fields", "EncodeTo", "DecodeFrom", "Reset", "EncodedSize",
    "CachedEncodedSize", "Write", "MergeWire", "unknown_", "cached_size_",
    "rp_out", "rp_bytes", "rp_p", "rp_in", "rp_state", "rp_n", "rp_key", "rp_step", "rp_v",
    "rp_m", "rp_a", "rp_b", "rp_error", "rp_empty", "rp_missing",
};
// clang-format on

std::string LowerFirst(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The package in C++ form. `std` cannot be reopened by a program.
std::string PackageNamespace(const pb::FileDescriptor* file, const Options& options) {
  // The option comes before the well-known check and is used as given, without passing through
  // Identifier. Imported files that are not on the command line keep the namespace of their
  // package.
  if (!options.ns.empty() && options.generating.count(file->name())) return options.ns;
  if (IsWellKnown(file)) return "reedrpc::wellknown";
  std::string out;
  size_t start = 0;
  const std::string& package = file->package();
  // At the last part find gives npos, which min cuts to the size; start then passes the end and
  // the loop stops. "a.std.new" becomes "a::std_::new_", and an empty package gives an empty
  // string.
  while (start < package.size()) {
    size_t end = std::min(package.find('.', start), package.size());
    std::string part = Identifier(package.substr(start, end - start));
    if (part == "std") part += "_";
    out += (out.empty() ? "" : "::") + part;
    start = end + 1;
  }
  return out;
}

// The inline namespace of a file's own names: its path with every other
// character than a letter or digit as '_', never starting with a digit.
std::string FileNamespace(const std::string& path) {
  // "3d/a-b.proto" becomes "file_3d_a_b_proto".
  std::string out = std::isdigit(static_cast<unsigned char>(path[0])) ? "file_" : "";
  for (char c : path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Every file that `file` imports, directly or not.
void Imports(const pb::FileDescriptor* file, std::set<const pb::FileDescriptor*>& out) {
  for (int i = 0; i < file->dependency_count(); ++i) {
    // Inserting before descending means a file reached along several import paths is walked once.
    if (out.insert(file->dependency(i)).second) Imports(file->dependency(i), out);
  }
}

// Fills names.types and takes each name from `scope`, which must already hold the names that have
// precedence over this file's types.
void NameTypes(const pb::FileDescriptor* file, FileNames& names, Scope& scope) {
  // Level by level, so that outer names keep theirs: a top-level
  // Outer_Inner before the nested Outer.Inner.
  std::vector<const pb::Descriptor*> level;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.types[file->message_type(i)] = scope.Take(file->message_type(i)->name());
    level.push_back(file->message_type(i));
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    names.types[file->enum_type(i)] = scope.Take(file->enum_type(i)->name());
  }
  while (!level.empty()) {
    std::vector<const pb::Descriptor*> next;
    for (const pb::Descriptor* outer : level) {
      // The prefix is the name the outer type really got, underscores included. The reference
      // stays valid while the loop adds entries, because inserting into a std::map moves no
      // element.
      const std::string& prefix = names.types[outer];
      for (int i = 0; i < outer->nested_type_count(); ++i) {
        const pb::Descriptor* d = outer->nested_type(i);
        // A map field's entry type is made by protoc and gets no class, so it has no entry in
        // names.types; looking one up with at() throws.
        if (d->options().map_entry()) continue;
        names.types[d] = scope.Take(prefix + "_" + d->name());
        next.push_back(d);
      }
      for (int i = 0; i < outer->enum_type_count(); ++i) {
        const pb::EnumDescriptor* e = outer->enum_type(i);
        names.types[e] = scope.Take(prefix + "_" + e->name());
      }
    }
    level = std::move(next);
  }
}

// Asks the file that declares `d`, so a type from another package gets that package's namespace:
// Outer.Inner in package a.b gives "::a::b::Outer_Inner", and without a package "::Outer_Inner".
template <class D>
std::string Qualified(const D* d, const Options& options) {
  const FileNames& names = NamesOf(d->file(), options);
  return names.ns.empty() ? "::" + names.types.at(d) : "::" + names.ns + "::" + names.types.at(d);
}

// Lists a message before the messages nested in it, depth first.
void CollectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

}  // namespace

// Keeps no record of earlier results, so equal input gives equal output. Namespace parts depend on
// this: files of one package must all open the same namespace.
std::string Identifier(std::string_view name) {
  std::string out(name);
  if (IsReserved(name)) out += "_";
  return out;
}

// A letter after a digit is raised too, so v2beta becomes V2Beta. Different names can meet here,
// as foo_bar and fooBar both give FooBar; callers pass the result through a Scope to part them.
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

// Taking the same name twice gives two results: "x", then "x_". A name that is to be shared must
// therefore be stored, not taken again. The loop tests IsReserved again because a lengthened name
// could itself be reserved.
std::string Scope::Take(std::string_view wanted) {
  std::string name = Identifier(wanted);
  while (Has(name) || IsReserved(name)) name += "_";
  taken_.insert(name);
  return name;
}

bool IsWellKnown(const pb::FileDescriptor* file) {
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  return file->name().rfind("google/protobuf/", 0) == 0;
}

std::string OutputPath(const pb::FileDescriptor* file, std::string_view suffix) {
  std::string base = file->name();
  // Another extension is kept, and so is a name that is nothing but ".proto". With ".pb.h",
  // "a/b.proto" gives "a/b.pb.h" and "google/protobuf/any.proto" gives
  // "reedrpc/wellknown/google/protobuf/any.pb.h".
  if (base.size() > 6 && base.compare(base.size() - 6, 6, ".proto") == 0) {
    base.resize(base.size() - 6);
  }
  if (IsWellKnown(file)) base = "reedrpc/wellknown/" + base;
  return base + std::string(suffix);
}

const FileNames& NamesOf(const pb::FileDescriptor* file, const Options& options) {
  static std::map<const pb::FileDescriptor*, std::unique_ptr<FileNames>> cache;
  auto& slot = cache[file];
  // Also returns an entry still being filled, which ends the recursion when the message-level
  // NamesOf calls back for its file.
  if (slot) return *slot;
  slot = std::make_unique<FileNames>();
  FileNames& names = *slot;
  names.ns = PackageNamespace(file, options);

  // What the imported files of this namespace declare is taken, their free
  // accessors included: a type may not share a name with a function.
  std::set<const pb::FileDescriptor*> imports;
  Imports(file, imports);
  std::set<std::string> inherited_functions;
  // The set is ordered by address, which can differ between runs. The loop merely unites sets, so
  // the names do not depend on that order.
  for (const pb::FileDescriptor* dep : imports) {
    // Compares C++ namespaces and not proto packages, since the namespace option can put files of
    // different packages into one namespace.
    if (PackageNamespace(dep, options) != names.ns) continue;
    const FileNames& theirs = NamesOf(dep, options);
    names.scope.Merge(theirs.scope);
    inherited_functions.insert(theirs.functions.begin(), theirs.functions.end());
  }
  Scope types = names.scope;
  for (const std::string& f : inherited_functions) types.Reserve(f);
  NameTypes(file, names, types);
  // Enum helpers, in the order the enums were named.
  std::vector<std::pair<std::string, const pb::EnumDescriptor*>> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) {
    enums.emplace_back(names.types[file->enum_type(i)], file->enum_type(i));
  }
  std::vector<const pb::Descriptor*> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    CollectMessages(file->message_type(i), messages);
  }
  for (const pb::Descriptor* m : messages) {
    for (int i = 0; i < m->enum_type_count(); ++i) {
      enums.emplace_back(names.types[m->enum_type(i)], m->enum_type(i));
    }
  }
  // Calls inside braces run left to right, so the six names are taken in the order written. If a
  // message is already called Color_Name, the helper of enum Color becomes Color_Name_.
  for (const auto& [flat, e] : enums) {
    names.enum_helpers[e] = {types.Take(flat + "_Name"),    types.Take(flat + "_Parse"),
                             types.Take(flat + "_IsValid"), types.Take(flat + "_MIN"),
                             types.Take(flat + "_MAX"),     types.Take("rp_enum_values_" + flat)};
  }
  // Service Greeter gives GreeterClient, greeterClient and NewGreeterClient. For a service named
  // greeter the first two would be equal, so the second becomes greeterClient_.
  for (int i = 0; i < file->service_count(); ++i) {
    const std::string& svc = file->service(i)->name();
    FileNames::Service s;
    s.iface = types.Take(svc + "Client");
    s.impl = types.Take(LowerFirst(svc) + "Client");
    s.make = types.Take("New" + s.iface);
    names.services.push_back(s);
  }
  names.file_ns = types.Take(FileNamespace(file->name()));
  for (std::string_view runtime : {"Encode", "Encoded", "ProtoError"}) {
    // A name already taken in this namespace, by a schema type or an imported file, gets no using.
    if (!types.Has(runtime)) names.runtime_usings.push_back(types.Take(runtime));
  }
  // The schema's own names live in the file's inline namespace: they need
  // only avoid what the namespace declares besides.
  Scope own = types;
  // Taken from the copy `own`. The path and descriptor are then reserved in `types` as well, so a
  // same-namespace file importing this one gets kSchemaPath_; the other two stay out of the shared
  // scope.
  names.schema_path = own.Take("kSchemaPath");
  names.schema_descriptor = own.Take("SchemaDescriptor");
  names.registered = own.Take("kRegistered");
  names.codec = own.Take("rp_codec");
  types.Reserve(names.schema_path);
  types.Reserve(names.schema_descriptor);
  names.scope = types;

  names.functions = inherited_functions;
  // Must come after types, codec and scope are set: naming a message reads all three through this
  // entry.
  for (const pb::Descriptor* m : messages) {
    for (const auto& [f, n] : NamesOf(m, options).fields) names.functions.insert(n.get);
  }
  return names;
}

const MessageNames& NamesOf(const pb::Descriptor* message, const Options& options) {
  static std::map<const pb::Descriptor*, std::unique_ptr<MessageNames>> cache;
  // The file's names first: they name this message's accessors too.
  const FileNames& file = NamesOf(message->file(), options);
  // Looked up after the file call, which on first use has already named this message; the next
  // line then returns that result instead of naming it twice.
  auto& slot = cache[message];
  if (slot) return *slot;
  slot = std::make_unique<MessageNames>();
  MessageNames& names = *slot;

  Scope s;
  // A C++ member may not carry its class's name, so a field Foo in message Foo becomes Foo_.
  s.Reserve(file.types.at(message));
  for (std::string_view own : kClassOwnNames) s.Reserve(own);
  s.Reserve(file.codec);  // member functions name the codecs through it
  if (ChecksRequired(message)) s.Reserve("MissingRequired");
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const pb::Descriptor* d = message->nested_type(i);
    if (!d->options().map_entry()) names.nested[d] = s.Take(d->name());
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    names.nested[message->enum_type(i)] = s.Take(message->enum_type(i)->name());
  }
  // Real oneofs exclude those protoc makes for proto3 optional fields. These come last among the
  // declarations, so the real count can index oneof_decl.
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = message->oneof_decl(i);
    names.oneofs[o].case_type = s.Take(CamelName(o->name()) + "Case");
  }
  // A Get accessor has a free twin in the namespace.
  auto take_get = [&](const std::string& wanted) {
    // Checks the class and the file's namespace but reserves in the class alone, so two messages
    // of a file can both have GetName, as overloads of the free function.
    std::string name = Identifier(wanted);
    while (s.Has(name) || file.scope.Has(name)) name += "_";
    s.Reserve(name);
    return name;
  };
  // Every field gets a getter; setters are for oneof members, and a mutable accessor for those of
  // message or group type.
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* f = message->field(i);
    MessageNames::Field& n = names.fields[f];
    std::string camel = CamelName(f->name());
    n.get = take_get("Get" + camel);
    if (f->real_containing_oneof() != nullptr) {
      n.set = s.Take("Set" + camel);
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE ||
          f->type() == pb::FieldDescriptor::TYPE_GROUP) {
        n.mutable_ = s.Take("Mutable" + camel);
      }
    }
  }
  // Runs after the field getters, which therefore win: with a field kind_case and a oneof kind,
  // the field keeps GetKindCase and the oneof gets GetKindCase_.
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = message->oneof_decl(i);
    names.oneofs[o].case_get = s.Take("Get" + CamelName(o->name()) + "Case");
  }
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* f = message->field(i);
    if (f->real_containing_oneof() == nullptr) names.fields[f].member = s.Take(f->name());
  }
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = message->oneof_decl(i);
    MessageNames::Oneof& n = names.oneofs[o];
    n.member = s.Take(o->name());
    // Enumerators live in their own enum class, so they need a fresh scope for each oneof. A field
    // not_set becomes kNotSet_, as kNotSet is reserved for the empty state.
    Scope cases;
    cases.Reserve("kNotSet");
    for (int j = 0; j < o->field_count(); ++j) {
      MessageNames::Field& f = names.fields[o->field(j)];
      f.member = n.member;
      f.case_value = cases.Take("k" + CamelName(o->field(j)->name()));
    }
  }
  return names;
}

// Names the enum's values again from the first up to `v`, so the answer depends on declaration
// order and not on earlier calls. Values default and default_, in that order, become default_ and
// default__.
std::string ValueName(const pb::EnumValueDescriptor* v) {
  Scope s;
  const pb::EnumDescriptor* e = v->type();
  for (int i = 0; i < e->value_count(); ++i) {
    std::string name = s.Take(e->value(i)->name());
    if (e->value(i) == v) return name;
  }
  return Identifier(v->name());
}

std::string QualifiedName(const pb::Descriptor* d, const Options& options) {
  return Qualified(d, options);
}
std::string QualifiedName(const pb::EnumDescriptor* d, const Options& options) {
  return Qualified(d, options);
}
// Gives the flattened name, such as Outer_Inner, with no namespace. Like Qualified, it throws for
// a map entry.
std::string TypeName(const pb::Descriptor* d, const Options& options) {
  return NamesOf(d->file(), options).types.at(d);
}
std::string TypeName(const pb::EnumDescriptor* d, const Options& options) {
  return NamesOf(d->file(), options).types.at(d);
}

}  // namespace reedrpc::gen
