// Calls per second on one channel, reedrpc: sequential small calls, eight
// threads sharing the channel, or 1 MiB responses.
//   call_bench seq|threads|bulk [calls per thread]
#include <chrono>

#include "api/reedparlor/v1/gamemanager_grpc.pb.h"
#include "bench/call_stats.h"
#include "rpc/channel/channel.h"

int main(int argc, char** argv) {
  bench::Options o = bench::Parse(argc, argv);
  auto ch =
      reedrpc::channel::Channel::Open("localhost:50051", reedrpc::channel::Security::kPlaintext);
  if (!ch.ok()) return 1;
  auto client = gamemanagerpb::NewGameManagerClient(ch->get());
  gamemanagerpb::CreateGameRequest req;
  req.kind = o.kind;
  auto warm = client->CreateGame(reedrpc::CallContext(), &req);  // connects
  if (!warm.ok()) {
    std::fprintf(stderr, "%s\n", warm.error().text().c_str());
    return 1;
  }
  int failures =
      bench::RunAndReport(o, [&] { return client->CreateGame(reedrpc::CallContext(), &req).ok(); });
  (void)(*ch)->Close();
  return failures ? 1 : 0;
}
