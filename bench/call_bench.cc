// Calls per second on one channel, reedrpc: sequential small calls, eight
// threads sharing the channel, or 1 MiB responses.
//   call_bench seq|threads|bulk [calls per thread]
#include <chrono>
#include <mutex>
#include <thread>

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
        auto r = client->CreateGame(reedrpc::CallContext(), &req);
        auto e = std::chrono::steady_clock::now();
        if (!r.ok()) ++failed;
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
  (void)(*ch)->Close();
  return failures ? 1 : 0;
}
