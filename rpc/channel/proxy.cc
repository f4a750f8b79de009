// The proxy variables as the process has them, and the decision for a host:
// HTTPS_PROXY unless NO_PROXY names the host (or the host is loopback).
#include "rpc/channel/proxy.h"

#include <cstdlib>

#include "rpc/channel/target.h"

namespace reedrpc::channel {
namespace {

// The first of two variables that is set and not empty: the upper-case name
// wins over the lower-case one.
std::string FirstSet(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return "";
}

// `list` is NO_PROXY: comma-separated entries, spaces around them ignored.
// "*" matches every host; any other entry (a leading dot dropped) matches
// the host itself and every name under it ("example.com" matches
// "api.example.com" but not "myexample.com").
bool MatchesNoProxy(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    if (item == "*") return true;
    if (item.front() == '.') item.remove_prefix(1);
    if (host == item) return true;
    if (host.size() > item.size() && host.substr(host.size() - item.size()) == item &&
        host[host.size() - item.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.https_proxy = FirstSet("HTTPS_PROXY", "https_proxy");
  env.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  env.http_proxy = FirstSet("HTTP_PROXY", "http_proxy");
  if (const char* m = std::getenv("REQUEST_METHOD")) env.request_method = m;
  return env;
}

std::optional<std::string> ProxyFor(std::string_view host, const ProxyEnvironment& env) {
  if (IsLoopbackHost(host)) return std::nullopt;
  if (env.https_proxy.empty() || MatchesNoProxy(host, env.no_proxy)) return std::nullopt;
  return env.https_proxy;
}

}  // namespace reedrpc::channel
