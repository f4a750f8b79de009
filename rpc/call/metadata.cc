// Request metadata checked and sized as it will be sent, and the caller's
// part of a response's header blocks kept for it.
#include "rpc/call/metadata.h"

#include <algorithm>
#include <array>

#include "rpc/base/quote.h"
#include "rpc/call/wire_values.h"

namespace reedrpc {

const std::string* FindMetadata(const Metadata& m, std::string_view key) {
  for (const auto& e : m) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

namespace call {
namespace {

bool EndsWithBin(std::string_view key) {
  return key.size() >= 4 && key.substr(key.size() - 4) == "-bin";
}

// The whitespace that HTTP/2 forbids at either end of a field value.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool IsReserved(std::string_view key) {
  // Written by the runtime, or connection-specific and so refused by HTTP/2.
  constexpr std::array<std::string_view, 9> kReserved = {"te",
                                                         "content-type",
                                                         "user-agent",
                                                         "host",
                                                         "connection",
                                                         "keep-alive",
                                                         "proxy-connection",
                                                         "upgrade",
                                                         "transfer-encoding"};
  for (auto r : kReserved) {
    if (key == r) return true;
  }
  return key.substr(0, 5) == "grpc-";
}

}  // namespace

namespace {

// The key's reason to be refused, if any, once lower-cased.
std::optional<std::string> CheckKey(const std::string& key) {
  if (key.empty()) return std::string("metadata key is empty");
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) {
      return "metadata key " + Quote(key) + " has a character other than 0-9, a-z, '-', '_', '.'";
    }
  }
  if (IsReserved(key)) return "metadata key " + Quote(key) + " is reserved";
  return std::nullopt;
}

// A plain (not "-bin") value's reason to be refused, if any.
std::optional<std::string> CheckPlainValue(const std::string& key, std::string_view value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) {
      return "metadata value of " + Quote(key) + " has a byte outside printable ASCII";
    }
  }
  if (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back()))) {
    return "metadata value of " + Quote(key) + " has whitespace at its start or end";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckRequestEntry(std::string& key, std::string_view value) {
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto bad = CheckKey(key)) return bad;
  if (EndsWithBin(key)) return std::nullopt;  // any bytes: they go as base64
  return CheckPlainValue(key, value);
}

uint64_t RequestEntrySize(std::string_view key, std::string_view value) {
  // Unpadded base64: four characters for every three bytes, and two or
  // three for the one or two bytes left over.
  // The key may not be lower-cased yet (the options are sized before they
  // are checked), so "-bin" is matched in any case.
  uint64_t n = value.size();
  if (key.size() >= 4) {
    std::string_view tail = key.substr(key.size() - 4);
    bool bin = tail[0] == '-' && (tail[1] | 0x20) == 'b' && (tail[2] | 0x20) == 'i' &&
               (tail[3] | 0x20) == 'n';
    if (bin) n = n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
  }
  return hpack::FieldSize(key.size(), 0) + n;
}

hpack::HeaderField ToHeaderField(const RequestEntry& entry) {
  if (!EndsWithBin(entry.key)) return {entry.key, std::string(entry.value)};
  return {entry.key, EncodeBinaryHeader(entry.value)};
}

void AppendReceived(const hpack::HeaderList& block, size_t max_entries, Metadata& out,
                    ResponseMetadata& m) {
  // At most one allocation, of what can be kept, rather than growth by doubling.
  size_t held = m.headers.size() + m.trailers.size();
  out.reserve(out.size() + std::min(block.size(), max_entries - std::min(held, max_entries)));
  for (const auto& f : block) {
    // The runtime's own fields are not the caller's metadata.
    std::string_view name = f.name;
    if (name.empty() || name[0] == ':' || name == "content-type" || name.substr(0, 5) == "grpc-") {
      continue;
    }
    if (m.headers.size() + m.trailers.size() >= max_entries) {
      m.truncated = true;
      return;
    }
    if (!EndsWithBin(name)) {
      out.push_back({f.name, f.value});
      continue;
    }
    auto decoded = DecodeBinaryHeader(f.value);
    if (decoded.ok()) out.push_back({f.name, std::move(decoded).value()});
  }
}

}  // namespace call
}  // namespace reedrpc
