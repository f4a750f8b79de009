// Per-call options and the connection interface that the typed clients use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/base/context.h"
#include "rpc/base/status.h"
#include "rpc/proto/message.h"

namespace reedrpc {

// One per-call option. The runtime passes options through; none changes what
// the service sees.
struct CallOption {
  std::string name;
  std::string value;
};

// Marks a call as one of a method known from a schema at build time.
inline CallOption StaticMethodOption() { return {"static-method", "true"}; }

// What a typed client needs of a connection: one unary call.
class ClientConnInterface {
 public:
  virtual ~ClientConnInterface() = default;
  // Runs one unary call; nullopt on success, with `response` filled by one
  // decoding. `request` may be null (an absent message).
  virtual std::optional<Error> Invoke(const CallContext& ctx, std::string_view method,
                                      const proto::Message* request, proto::Message* response,
                                      std::span<const CallOption> options) = 0;
};

}  // namespace reedrpc
