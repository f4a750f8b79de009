// The typed client of reedparlor.v1.GameManager.
//
// The client holds the connection (cc) without owning it: the connection
// must stay open while calls are made, and the client never closes it. The
// client has no mutable state, so calls may run through it from several
// threads at once; each call gets its own stream.
#pragma once

#include <memory>
#include <span>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/base/context.h"
#include "rpc/base/result.h"
#include "rpc/call/call_option.h"

namespace gamemanagerpb {

inline constexpr std::string_view kCreateGameMethod = "/reedparlor.v1.GameManager/CreateGame";
inline constexpr std::string_view kPlayOnceMethod = "/reedparlor.v1.GameManager/PlayOnce";

class GameManagerClient {
 public:
  virtual ~GameManagerClient() = default;
  // Each gives the new response, or the call's error; never both.
  virtual reedrpc::Result<std::unique_ptr<CreateGameResponse>> CreateGame(
      const reedrpc::CallContext& ctx, const CreateGameRequest* in,
      std::span<const reedrpc::CallOption> opts = {}) = 0;
  virtual reedrpc::Result<std::unique_ptr<PlayOnceResponse>> PlayOnce(
      const reedrpc::CallContext& ctx, const PlayOnceRequest* in,
      std::span<const reedrpc::CallOption> opts = {}) = 0;
};

class gameManagerClient final : public GameManagerClient {
 public:
  explicit gameManagerClient(reedrpc::ClientConnInterface* connection) : cc(connection) {}

  reedrpc::Result<std::unique_ptr<CreateGameResponse>> CreateGame(
      const reedrpc::CallContext& ctx, const CreateGameRequest* in,
      std::span<const reedrpc::CallOption> opts = {}) override;
  reedrpc::Result<std::unique_ptr<PlayOnceResponse>> PlayOnce(
      const reedrpc::CallContext& ctx, const PlayOnceRequest* in,
      std::span<const reedrpc::CallOption> opts = {}) override;

  reedrpc::ClientConnInterface* const cc;
};

// Cannot fail and does no input or output.
std::unique_ptr<GameManagerClient> NewGameManagerClient(reedrpc::ClientConnInterface* cc);

}  // namespace gamemanagerpb
