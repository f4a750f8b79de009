// The same as call_bench, on the C++ gRPC library.
#include <grpcpp/grpcpp.h>

#include <chrono>

#include "api/reedparlor/v1/gamemanager.grpc.pb.h"
#include "call_stats.h"

int main(int argc, char** argv) {
  bench::Options o = bench::Parse(argc, argv);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 << 20);
  auto channel =
      grpc::CreateCustomChannel("localhost:50051", grpc::InsecureChannelCredentials(), args);
  auto stub = reedparlor::v1::GameManager::NewStub(channel);
  reedparlor::v1::CreateGameRequest req;
  req.set_kind(o.kind);
  {
    grpc::ClientContext ctx;
    reedparlor::v1::CreateGameResponse resp;
    if (!stub->CreateGame(&ctx, req, &resp).ok()) return 1;  // connects
  }
  int failures = bench::RunAndReport(o, [&] {
    grpc::ClientContext ctx;
    reedparlor::v1::CreateGameResponse resp;
    return stub->CreateGame(&ctx, req, &resp).ok();
  });
  return failures ? 1 : 0;
}
