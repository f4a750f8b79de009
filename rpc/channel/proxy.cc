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

// Whether one NO_PROXY entry, spaces around it already dropped, matches
// `host`: "*" matches every host; any other entry (a leading dot dropped)
// matches the host itself and every name under it ("example.com" matches
// "api.example.com" but not "myexample.com").
bool EntryMatches(std::string_view host, std::string_view entry) {
  if (entry == "*") return true;
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (host == entry) return true;
  return host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
         host[host.size() - entry.size() - 1] == '.';
}

// `list` is NO_PROXY: comma-separated entries, spaces around them ignored.
bool MatchesNoProxy(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && EntryMatches(host, item)) return true;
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
