#include "rpc/call/metadata.h"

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

std::optional<std::string> CheckRequestEntry(MetadataEntry& entry) {
  std::string& key = entry.key;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (key.empty()) return std::string("metadata key is empty");
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) {
      return "metadata key " + Quote(key) + " has a character other than 0-9, a-z, '-', '_', '.'";
    }
  }
  if (IsReserved(key)) return "metadata key " + Quote(key) + " is reserved";
  if (EndsWithBin(key)) return std::nullopt;
  for (char c : entry.value) {
    if (c < 0x20 || c > 0x7e) {
      return "metadata value of " + Quote(key) + " has a byte outside printable ASCII";
    }
  }
  return std::nullopt;
}

hpack::HeaderField ToHeaderField(const MetadataEntry& entry) {
  if (!EndsWithBin(entry.key)) return {entry.key, entry.value};
  return {entry.key, EncodeBinaryHeader(entry.value)};
}

void AppendReceived(const hpack::HeaderList& block, Metadata& out) {
  for (const auto& f : block) {
    std::string_view name = f.name;
    if (name.empty() || name[0] == ':' || name == "content-type" || name.substr(0, 5) == "grpc-") {
      continue;
    }
    if (!EndsWithBin(name)) {
      out.push_back({f.name, f.value});
      continue;
    }
    auto decoded = DecodeBinaryHeader(f.value);
    if (decoded.index() == 0) out.push_back({f.name, std::move(std::get<0>(decoded))});
  }
}

}  // namespace call
}  // namespace reedrpc
