// Reading a dial target: as a URI first; a target whose scheme has no
// registered resolution is read again as "passthrough:///" + the target.
// The passthrough endpoint is handed over unchanged as the one address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reedrpc::channel {

struct Target {
  std::string scheme;    // "passthrough", "dns", "unix" or "unix-abstract"
  std::string endpoint;  // for passthrough and dns: host:port
};

Target ParseTarget(std::string_view target);

// The endpoint with every character that a URI authority may not hold
// percent-encoded.
std::string AuthorityFor(std::string_view endpoint);

// Host and port of an endpoint ("[::1]:50051" -> "::1", "50051"); the port
// defaults to 443.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view endpoint);

// Whether a port text is a decimal number from 0 to 65535 (leading zeros
// allowed, no sign, no service name).
bool IsValidPort(std::string_view port);

// Whether the host is "localhost" or a loopback address literal.
bool IsLoopbackHost(std::string_view host);

}  // namespace reedrpc::channel
