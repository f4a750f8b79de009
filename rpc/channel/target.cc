// Reading a dial target into a scheme and an endpoint, and an endpoint into
// the authority a call names and the host and port the channel dials.
#include "rpc/channel/target.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace reedrpc::channel {
namespace {

// The schemes with a resolution registered; a target with any other scheme
// is read whole as a passthrough endpoint.
bool IsRegisteredScheme(std::string_view s) {
  return s == "passthrough" || s == "dns" || s == "unix" || s == "unix-abstract";
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986 3.1)
bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

}  // namespace

Target ParseTarget(std::string_view target) {
  size_t colon = target.find(':');
  if (colon != std::string_view::npos && IsScheme(target.substr(0, colon))) {
    // A scheme is compared in lower case (RFC 3986 3.1: case-insensitive).
    std::string scheme(target.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (IsRegisteredScheme(scheme)) {
      std::string_view rest = target.substr(colon + 1);
      if (rest.substr(0, 2) == "//") {
        // "//authority/path": the endpoint is the path without its slash.
        size_t slash = rest.find('/', 2);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      return {scheme, std::string(rest)};
    }
  }
  return {"passthrough", std::string(target)};
}

std::string AuthorityFor(std::string_view endpoint) {
  std::string out;
  // Unreserved characters, sub-delims, ':', '[', ']' and '@' stay as they are.
  for (unsigned char c : endpoint) {
    bool allowed =
        std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:[]@").find(static_cast<char>(c)) !=
                               std::string_view::npos;
    if (allowed) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view endpoint) {
  if (endpoint.empty()) return std::nullopt;
  if (endpoint[0] == '[') {  // "[v6 address]" with or without ":port"
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(endpoint.substr(1, close - 1));
    std::string_view rest = endpoint.substr(close + 1);
    if (rest.empty()) return HostPort{host, "443"};
    if (rest[0] != ':' || rest.size() == 1) return std::nullopt;
    return HostPort{host, std::string(rest.substr(1))};
  }
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(endpoint), "443"};
  if (endpoint.find(':') != colon) return HostPort{std::string(endpoint), "443"};  // bare IPv6
  if (colon + 1 == endpoint.size()) return std::nullopt;
  return HostPort{std::string(endpoint.substr(0, colon)), std::string(endpoint.substr(colon + 1))};
}

bool IsValidPort(std::string_view port) {
  if (port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;  // at once, so that many digits cannot overflow
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace reedrpc::channel
