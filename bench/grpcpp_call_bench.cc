// The same as call_bench, on the C++ gRPC library.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>
#include <thread>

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
  std::mutex mu;
  std::vector<double> lat;
  int failures = 0;
  double cpu0 = bench::CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      int failed = 0;
      for (int i = 0; i < o.calls; ++i) {
        auto s = std::chrono::steady_clock::now();
        grpc::ClientContext ctx;
        reedparlor::v1::CreateGameResponse resp;
        if (!stub->CreateGame(&ctx, req, &resp).ok()) ++failed;
        auto e = std::chrono::steady_clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(e - s).count());
      }
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      failures += failed;
    });
  }
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bench::Report(o, lat, wall, bench::CpuSeconds() - cpu0, failures);
  return failures ? 1 : 0;
}
