// The same run as cli (CreateGame with a 3-second deadline, then PlayOnce),
// on the C++ gRPC library: the yardstick for cli's size and speed.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>

#include "api/reedparlor/v1/gamemanager.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: cli <game> (highlow|pig)\n");
    return 0;
  }
  std::printf("here\n");
  // Standard output is fully buffered when it goes to a pipe or file, so without the flush this
  // line would appear only at exit, after both calls.
  std::fflush(stdout);
  // Creating the channel doesn't connect. The first call does, so connecting counts against
  // CreateGame's three seconds.
  auto channel = grpc::CreateChannel("localhost:50051", grpc::InsecureChannelCredentials());
  auto stub = reedparlor::v1::GameManager::NewStub(channel);
  grpc::ClientContext create_ctx;
  create_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  reedparlor::v1::CreateGameRequest req;
  req.set_kind(argv[1]);
  reedparlor::v1::CreateGameResponse created;
  grpc::Status s = stub->CreateGame(&create_ctx, req, &created);
  if (!s.ok()) {
    std::fprintf(stderr, "error: %s\n", s.error_message().c_str());
    return 2;
  }
  // A ClientContext serves one call only, so PlayOnce needs its own. No deadline is set on it, so
  // this call waits as long as the server takes.
  grpc::ClientContext play_ctx;
  reedparlor::v1::PlayOnceRequest play;
  play.set_id(created.id());
  reedparlor::v1::PlayOnceResponse played;
  s = stub->PlayOnce(&play_ctx, play, &played);
  if (!s.ok()) {
    std::fprintf(stderr, "error: %s\n", s.error_message().c_str());
    return 2;
  }
  std::printf("[%s] %s\n", created.id().c_str(), played.outcome().c_str());
  return 0;
}
