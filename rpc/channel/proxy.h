// The proxy decision for a target: the variables an HTTPS request would
// consult (HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy; HTTP_PROXY,
// http_proxy and REQUEST_METHOD are read too and only matter for plain HTTP).
// A host named "localhost" or a loopback address is never proxied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reedrpc::channel {

struct ProxyEnvironment {
  std::string https_proxy;
  std::string no_proxy;
  std::string http_proxy;
  std::string request_method;
  static ProxyEnvironment FromProcess();
};

// The proxy to use for host:port, or nullopt to dial directly.
std::optional<std::string> ProxyFor(std::string_view host, const ProxyEnvironment& env);

}  // namespace reedrpc::channel
