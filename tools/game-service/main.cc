// game-service: the reference reedparlor.v1.GameManager service.
//
//   game-service [--listen ADDR]...   (default: 127.0.0.1:50051 and [::1]:50051)
//
// Prints "listening" on standard output once it accepts connections, and
// serves until SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/reedparlor/v1/gamemanager.grpc.pb.h"
#include "games.h"

namespace {

class GameManagerService final : public reedparlor::v1::GameManager::Service {
 public:
  explicit GameManagerService(uint64_t seed) : table_(seed) {}

  grpc::Status CreateGame(grpc::ServerContext*, const reedparlor::v1::CreateGameRequest* req,
                          reedparlor::v1::CreateGameResponse* resp) override {
    if (BenchAnswer(req->kind(), resp)) return grpc::Status::OK;
    auto id = table_.Create(req->kind());
    if (!id) {
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          "unknown game kind \"" + req->kind() + "\"; the kinds are highlow and pig");
    }
    resp->set_id(*id);
    resp->set_name(req->kind());
    return grpc::Status::OK;
  }

  // For benchmarks: "bench-small" answers at once and keeps nothing;
  // "bench-bulk-N" answers with a name of N bytes (at most 4,000,000).
  static bool BenchAnswer(const std::string& kind, reedparlor::v1::CreateGameResponse* resp) {
    if (kind == "bench-small") {
      resp->set_id("bench");
      resp->set_name("small");
      return true;
    }
    constexpr std::string_view kBulk = "bench-bulk-";
    if (kind.compare(0, kBulk.size(), kBulk) != 0) return false;
    size_t n = std::strtoul(kind.c_str() + kBulk.size(), nullptr, 10);
    resp->set_id("bench");
    resp->set_name(std::string(std::min<size_t>(n, 4000000), 'x'));
    return true;
  }

  grpc::Status PlayOnce(grpc::ServerContext*, const reedparlor::v1::PlayOnceRequest* req,
                        reedparlor::v1::PlayOnceResponse* resp) override {
    auto outcome = table_.PlayOnce(req->id());
    if (!outcome)
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no game with id \"" + req->id() + "\"");
    resp->set_outcome(*outcome);
    return grpc::Status::OK;
  }

 private:
  games::GameTable table_;
};

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: game-service [--listen ADDR]...\n");
      return 2;
    }
  }
  if (listen.empty()) listen = {"127.0.0.1:50051", "[::1]:50051"};

  GameManagerService service(std::random_device{}());
  grpc::ServerBuilder builder;
  // Refuse a port that another process holds, instead of sharing it and
  // splitting the clients' connections between the two.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::vector<int> ports(listen.size());
  for (size_t i = 0; i < listen.size(); ++i) {
    builder.AddListeningPort(listen[i], grpc::InsecureServerCredentials(), &ports[i]);
  }
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr,
                 "game-service: could not listen on %s: the address is taken or cannot be "
                 "bound\n",
                 listen.size() == 1 ? listen[0].c_str() : "the given addresses");
    return 1;
  }
  for (size_t i = 0; i < listen.size(); ++i) {
    if (ports[i] == 0) {
      std::fprintf(
          stderr, "game-service: could not listen on %s: the address is taken or cannot be bound\n",
          listen[i].c_str());
      return 1;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("listening\n");
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
