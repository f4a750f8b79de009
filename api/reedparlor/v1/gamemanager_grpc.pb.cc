/*
 * Carries out the typed client's calls over the connection it was given. Both methods go through
 * Call, which puts the marker option in front of the caller's options, allocates the response and
 * has the connection's Invoke fill it.
 */
#include "api/reedparlor/v1/gamemanager_grpc.pb.h"

#include <vector>

namespace gamemanagerpb {
namespace {

// The marker option first, then the caller's options in their order.
std::vector<reedrpc::CallOption> WithMarker(std::span<const reedrpc::CallOption> opts) {
  std::vector<reedrpc::CallOption> all;
  all.reserve(opts.size() + 1);
  all.push_back(reedrpc::StaticMethodOption());
  all.insert(all.end(), opts.begin(), opts.end());
  return all;
}

// Response stands first so that callers name just that type; Request is deduced from in.
template <class Response, class Request>
reedrpc::Result<std::unique_ptr<Response>> Call(reedrpc::ClientConnInterface* cc,
                                                const reedrpc::CallContext& ctx,
                                                std::string_view method, const Request* in,
                                                std::span<const reedrpc::CallOption> opts) {
  auto all = WithMarker(opts);
  auto out = std::make_unique<Response>();
  // On error the unique_ptr frees the response, so a partly filled one never reaches the caller.
  if (auto err = cc->Invoke(ctx, method, in, out.get(), all)) return *err;
  return out;
}

}  // namespace

reedrpc::Result<std::unique_ptr<CreateGameResponse>> gameManagerClient::CreateGame(
    const reedrpc::CallContext& ctx, const CreateGameRequest* in,
    std::span<const reedrpc::CallOption> opts) {
  return Call<CreateGameResponse>(cc, ctx, kCreateGameMethod, in, opts);
}

reedrpc::Result<std::unique_ptr<PlayOnceResponse>> gameManagerClient::PlayOnce(
    const reedrpc::CallContext& ctx, const PlayOnceRequest* in,
    std::span<const reedrpc::CallOption> opts) {
  return Call<PlayOnceResponse>(cc, ctx, kPlayOnceMethod, in, opts);
}

// The caller owns the client and can delete it through the interface, whose destructor is virtual.
std::unique_ptr<GameManagerClient> NewGameManagerClient(reedrpc::ClientConnInterface* cc) {
  return std::make_unique<gameManagerClient>(cc);
}

}  // namespace gamemanagerpb
