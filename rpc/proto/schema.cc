/*
 * Turns the serialized descriptor of a schema file into a FileSchema and enters it in a
 * process-wide registry. One generic walker splits a descriptor message into its fields, and a
 * parser for each kind of message picks out the field numbers it knows and lets the rest pass.
 * Nested pieces are first kept as spans into the caller's bytes and parsed after the walk, because
 * the names they build on may come later in the input. Registration parses without the lock, then
 * checks and inserts under it.
 */
#include "rpc/proto/schema.h"

#include <memory>

#include "rpc/proto/wire.h"

namespace reedrpc::proto {
namespace {

// Walks the fields of one descriptor message, handing each length-delimited
// field and each varint to the callbacks. Other wire types are skipped.
template <class OnBytes, class OnVarint>
bool ForEachField(std::span<const uint8_t> bytes, OnBytes on_bytes, OnVarint on_varint) {
  // False means malformed bytes or a refusal by `on_bytes`, which ends the walk at once;
  // `on_varint` has no way to refuse. Empty input succeeds without a callback.
  ByteReader in(bytes);
  while (!in.empty()) {
    Key key;
    if (!ReadKey(in, key)) return false;
    if (key.wire_type == 2) {
      uint64_t len;
      std::span<const uint8_t> content;
      // The length is held against what is left before the bytes are taken. `content` views the
      // input, so a callback may keep the span only while that input lives.
      if (!in.ReadVarint(len) || len > in.remaining() || !in.ReadBytes(len, content)) return false;
      if (!on_bytes(key.field_number, content)) return false;
    } else if (key.wire_type == 0) {
      uint64_t v;
      if (!in.ReadVarint(v)) return false;
      on_varint(key.field_number, v);
    } else {
      std::span<const uint8_t> skipped;
      // SkipValue takes a group together with its end key, so an end key met here closes nothing
      // and the bytes are malformed.
      if (key.wire_type == 4 || !SkipValue(in, key, skipped)) return false;
    }
  }
  return true;
}

std::string Text(std::span<const uint8_t> b) { return std::string(AsText(b)); }
auto NoVarint = [](uint32_t, uint64_t) {};

bool ParseField(std::span<const uint8_t> bytes, FieldSchema& f) {
  return ForEachField(
      bytes,
      [&](uint32_t n, std::span<const uint8_t> c) {
        if (n == 1) f.name = Text(c);
        if (n == 10) f.json_name = Text(c);
        return true;
      },
      [&](uint32_t n, uint64_t v) {
        // The casts keep the low 32 bits of the varint. A field number that occurs twice leaves
        // its last value.
        if (n == 3) f.number = static_cast<int32_t>(v);
        if (n == 4) f.label = static_cast<int32_t>(v);
        if (n == 5) f.type = static_cast<int32_t>(v);
      });
}

// The name of an enum (EnumDescriptorProto field 1), or "" when it has none.
bool EnumName(std::span<const uint8_t> bytes, std::string& name) {
  return ForEachField(
      bytes,
      [&](uint32_t n, std::span<const uint8_t> c) {
        if (n == 1) name = Text(c);
        return true;
      },
      NoVarint);
}

bool ParseEnums(const std::vector<std::span<const uint8_t>>& enums, const std::string& prefix,
                std::vector<std::string>& names) {
  for (auto e : enums) {
    std::string name;
    // An unnamed enum fails the whole parse; its full name would otherwise be the bare prefix.
    if (!EnumName(e, name) || name.empty()) return false;
    names.push_back(prefix + name);
  }
  return true;
}

// `depth` bounds the nesting of messages, as the descriptor comes from our
// own build but its bytes are still only bytes.
bool ParseMessage(std::span<const uint8_t> bytes, const std::string& prefix, MessageSchema& m,
                  int depth = 0) {
  std::string name;
  std::vector<std::span<const uint8_t>> nested, enums;
  bool ok = ForEachField(
      bytes,
      [&](uint32_t n, std::span<const uint8_t> c) {
        if (n == 1) name = Text(c);
        if (n == 2) {
          m.fields.emplace_back();
          // A malformed field stops the walk of the message that holds it, and so fails the file.
          return ParseField(c, m.fields.back());
        }
        if (n == 3) nested.push_back(c);
        if (n == 4) enums.push_back(c);
        return true;
      },
      NoVarint);
  // Tested before the recursion below: a top-level message has depth 0, so 100 levels beneath it
  // are taken and the next is refused.
  if (!ok || name.empty() || depth > 100) return false;
  m.full_name = prefix + name;
  // The recursion appends to the child's own lists, not to `m.nested`, so the reference to
  // `m.nested.back()` stays valid throughout.
  for (auto c : nested) {
    m.nested.emplace_back();
    if (!ParseMessage(c, m.full_name + ".", m.nested.back(), depth + 1)) return false;
  }
  return ParseEnums(enums, m.full_name + ".", m.enum_names);
}

bool ParseMethod(std::span<const uint8_t> bytes, MethodSchema& m) {
  return ForEachField(
      bytes,
      [&](uint32_t n, std::span<const uint8_t> c) {
        if (n == 1) m.name = Text(c);
        if (n == 2) m.input_type = Text(c);
        if (n == 3) m.output_type = Text(c);
        return true;
      },
      [&](uint32_t n, uint64_t v) {
        if (n == 5) m.client_streaming = v != 0;
        if (n == 6) m.server_streaming = v != 0;
      });
}

bool ParseService(std::span<const uint8_t> bytes, const std::string& package, ServiceSchema& s) {
  std::string name;
  std::vector<MethodSchema> methods;
  bool ok = ForEachField(
      bytes,
      [&](uint32_t n, std::span<const uint8_t> c) {
        if (n == 1) name = Text(c);
        if (n == 2) {
          methods.emplace_back();
          return ParseMethod(c, methods.back());
        }
        return true;
      },
      NoVarint);
  if (!ok || name.empty()) return false;
  s.full_name = package.empty() ? name : package + "." + name;
  // Full names and paths wait until the service's name is known. Package "a.b", service "S" and
  // method "M" give "a.b.S.M" and "/a.b.S/M".
  for (auto& m : methods) {
    m.full_name = s.full_name + "." + m.name;
    m.path = "/" + s.full_name + "/" + m.name;
  }
  s.methods = std::move(methods);
  return true;
}

// Goes depth first: a message, then the enums declared in it, then its nested messages. Field
// names are left out, so they can be neither looked up nor in conflict.
void AddNames(const std::vector<MessageSchema>& messages, std::vector<std::string>& names) {
  for (const auto& m : messages) {
    names.push_back(m.full_name);
    names.insert(names.end(), m.enum_names.begin(), m.enum_names.end());
    AddNames(m.nested, names);
  }
}

}  // namespace

std::optional<FileSchema> ParseFileDescriptor(std::span<const uint8_t> bytes) {
  FileSchema file;
  std::vector<std::span<const uint8_t>> messages, enums, services;
  bool ok = ForEachField(
      bytes,
      [&](uint32_t n, std::span<const uint8_t> c) {
        // These are the field numbers of FileDescriptorProto. Others are ignored, and `syntax`
        // stays empty when field 12 is absent.
        switch (n) {
          case 1:
            file.path = Text(c);
            break;
          case 2:
            file.package = Text(c);
            break;
          case 4:
            messages.push_back(c);
            break;
          case 5:
            enums.push_back(c);
            break;
          case 6:
            services.push_back(c);
            break;
          case 12:
            file.syntax = Text(c);
            break;
          default:
            break;
        }
        return true;
      },
      NoVarint);
  // The registry keys files by path, so a descriptor without one is refused.
  if (!ok || file.path.empty()) return std::nullopt;
  // The dot belongs to the prefix: package "a.b" makes message "M" into "a.b.M", while no package
  // leaves plain "M" with no leading dot.
  std::string prefix = file.package.empty() ? "" : file.package + ".";
  for (auto m : messages) {
    file.messages.emplace_back();
    if (!ParseMessage(m, prefix, file.messages.back())) return std::nullopt;
  }
  if (!ParseEnums(enums, prefix, file.enum_names)) return std::nullopt;
  for (auto s : services) {
    file.services.emplace_back();
    if (!ParseService(s, file.package, file.services.back())) return std::nullopt;
  }
  return file;
}

SchemaRegistry& SchemaRegistry::Global() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static SchemaRegistry* registry = new SchemaRegistry;  // never destroyed: used until exit
  return *registry;
}

std::optional<std::string> SchemaRegistry::Register(std::span<const uint8_t> descriptor) {
  auto parsed = ParseFileDescriptor(descriptor);
  if (!parsed) return "schema descriptor does not parse";
  auto file = std::make_unique<FileSchema>(std::move(*parsed));

  // The list is built from the new file alone, so the lock need not be held yet.
  std::vector<std::string> names = file->enum_names;
  AddNames(file->messages, names);
  for (const auto& s : file->services) {
    names.push_back(s.full_name);
    for (const auto& m : s.methods) names.push_back(m.full_name);
  }

  // Held from the first check to the last insertion, so no other thread can take a name in
  // between. Every check comes before the first write, which is how a refused file leaves the
  // tables as they were.
  MutexLock lock(mu_);
  if (by_path_.count(file->path)) return "schema file " + file->path + " is already registered";
  for (size_t i = 0; i < names.size(); ++i) {
    bool repeated_here = false;
    // `by_name_` cannot show a name declared twice within this file, as nothing of it is entered
    // yet, so each name is also compared with those before it.
    for (size_t j = 0; j < i; ++j) repeated_here |= names[j] == names[i];
    if (by_name_.count(names[i]) || repeated_here) {
      return "name " + names[i] + " of " + file->path + " is already registered";
    }
  }
  // Taken before `file` is moved from. The maps point at the heap object, which stays in place
  // when `files_` grows and moves its owning pointers.
  const FileSchema* entry = file.get();
  by_path_[entry->path] = entry;
  for (const auto& n : names) by_name_[n] = entry;
  files_.push_back(std::move(file));
  return std::nullopt;
}

const FileSchema* SchemaRegistry::FindFile(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = by_path_.find(path);
  // The pointer may be used after the lock is released: entries are not removed or changed once
  // registered.
  return it == by_path_.end() ? nullptr : it->second;
}

const FileSchema* SchemaRegistry::FindByName(const std::string& full_name) const {
  MutexLock lock(mu_);
  // Enums are found here too, as Register enters their full names with the others.
  auto it = by_name_.find(full_name);
  return it == by_name_.end() ? nullptr : it->second;
}

}  // namespace reedrpc::proto
