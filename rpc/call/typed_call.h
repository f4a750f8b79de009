// The one call that every method of a generated typed client makes.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/call/call_option.h"

namespace reedrpc {

// Runs `method` with the marker option first, then the caller's options in
// their order; gives a new response, or the call's error.
template <class Response, class Request>
Result<std::unique_ptr<Response>> TypedCall(ClientConnInterface* cc, const CallContext& ctx,
                                            std::string_view method, const Request* in,
                                            std::span<const CallOption> opts) {
  std::vector<CallOption> all;
  all.reserve(opts.size() + 1);
  all.push_back(StaticMethodOption());
  all.insert(all.end(), opts.begin(), opts.end());
  auto out = std::make_unique<Response>();
  if (auto err = cc->Invoke(ctx, method, in, out.get(), all)) return *err;
  return out;
}

}  // namespace reedrpc
