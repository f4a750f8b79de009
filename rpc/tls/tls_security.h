// The ConnectionSecurity that MakeSecurity returns: one client context
// shared by every connection, and the handshake over the socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rpc/tls/client_session.h"
#include "rpc/transport/security.h"

namespace reedrpc::tls {

class TlsSecurity final : public transport::ConnectionSecurity {
 public:
  // `ctx` is ready (roots, client certificate, versions, ALPN, prepared with
  // PrepareClientContext); `server_name` replaces every host when not empty.
  TlsSecurity(SslCtxPtr ctx, std::string server_name)
      : ctx_(std::move(ctx)), server_name_(std::move(server_name)) {}

  std::string_view scheme() const override { return "https"; }
  Result<std::unique_ptr<transport::SecureSession>> Handshake(int fd, std::string_view host,
                                                              std::string_view peer_text,
                                                              SteadyTime deadline,
                                                              int cancel_fd) const override;

  // A session for `host` whose handshake the caller drives through
  // ClientSession::Continue (the fuzzer's way in, over memory).
  Result<std::unique_ptr<ClientSession>> NewSession(std::string_view host,
                                                    std::string peer_text) const;

 private:
  SslCtxPtr ctx_;
  std::string server_name_;
};

}  // namespace reedrpc::tls
