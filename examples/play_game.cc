// play_game [target] [kind]: opens a channel, creates a game with a 3-second
// deadline, plays it once without one, prints the result and closes.
//
// It shows the whole surface a program needs: a channel, a call context with
// a deadline, the typed client, and how to read an error.
#include <chrono>
#include <cstdio>
#include <string>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "api/reedparlor/v1/gamemanager_grpc.pb.h"
#include "rpc/base/context.h"
#include "rpc/channel/channel.h"

namespace {

// Says what kind of failure an error is, from its status code.
const char* Explain(const reedrpc::Error& err) {
  if (!err.status()) return "the call ended without a status (no response message)";
  switch (static_cast<reedrpc::Code>(err.status()->code())) {
    case reedrpc::Code::kDeadlineExceeded:
      return "the deadline passed";
    case reedrpc::Code::kUnavailable:
      return "the service cannot be reached, or the connection was lost";
    case reedrpc::Code::kCanceled:
      return "the call was cancelled, or the channel closed";
    case reedrpc::Code::kInternal:
      return "the service broke the protocol";
    default:
      return "the service refused the call";
  }
}

int Fail(const char* step, const reedrpc::Error& err) {
  std::fprintf(stderr, "%s failed: %s\n  (%s)\n", step, err.text().c_str(), Explain(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target = argc > 1 ? argv[1] : "localhost:50051";
  std::string kind = argc > 2 ? argv[2] : "pig";

  // Open returns at once; the connection is made in the background.
  auto opened = reedrpc::channel::Channel::Open(target, reedrpc::channel::Security::kPlaintext);
  if (!opened.ok()) return Fail("open", opened.error());
  reedrpc::channel::Channel& channel = **opened;

  // The typed client borrows the channel; it must not outlive it.
  auto client = gamemanagerpb::NewGameManagerClient(&channel);

  // The deadline bounds everything the call waits for, the first connection
  // included.
  auto ctx = reedrpc::CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                                std::chrono::seconds(3));
  gamemanagerpb::CreateGameRequest create;
  create.kind = kind;
  auto created = client->CreateGame(ctx, &create);
  if (!created.ok()) {
    (void)channel.Close();
    return Fail("CreateGame", created.error());
  }

  gamemanagerpb::PlayOnceRequest play;
  play.id = (*created)->GetId();
  auto played = client->PlayOnce(reedrpc::CallContext(), &play);  // no deadline
  if (!played.ok()) {
    (void)channel.Close();
    return Fail("PlayOnce", played.error());
  }

  std::printf("game %s (%s): %s\n", (*created)->GetId().c_str(), (*created)->GetName().c_str(),
              (*played)->GetOutcome().c_str());
  (void)channel.Close();  // sends the service a GOAWAY; returns when all is written
  return 0;
}
