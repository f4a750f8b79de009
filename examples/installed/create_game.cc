// create_game <target> <kind>: creates one game and prints its identifier;
// exits 1 with the error's text and code when the call fails.
#include <chrono>
#include <cstdio>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "api/reedparlor/v1/gamemanager_grpc.pb.h"
#include "rpc/channel/channel.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: create_game <target> <kind>\n");
    return 2;
  }
  auto opened = reedrpc::channel::Channel::Open(argv[1], reedrpc::channel::Security::kPlaintext);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto client = gamemanagerpb::NewGameManagerClient(opened->get());
  gamemanagerpb::CreateGameRequest req;
  req.kind = argv[2];
  // The three seconds start counting here, after Open has returned, and cover the single call
  // below.
  auto ctx = reedrpc::CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                                std::chrono::seconds(3));
  auto created = client->CreateGame(ctx, &req);
  // A failed call sets this to 1 instead of returning early, so both outcomes reach the Close
  // below before the process exits.
  int status = 0;
  if (created.ok()) {
    std::printf("%s\n", (*created)->GetId().c_str());
  } else {
    // The status is optional: an error that carries none is printed as code 0, so "(code 0)" on
    // standard error still comes with exit status 1.
    const auto& st = created.error().status();
    std::fprintf(stderr, "%s (code %u)\n", created.error().text().c_str(), st ? st->code() : 0u);
    status = 1;
  }
  (void)(*opened)->Close();
  return status;
}
