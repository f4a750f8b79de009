// game-service: the reference reedparlor.v1.GameManager service.
//
//   game-service [--listen ADDR]...   (default: 127.0.0.1:50051 and [::1]:50051)
//                [--use_tls=true --cert_file=PEM --key_file=PEM]
//
// Plaintext unless --use_tls=true, which serves the certificate chain and
// key given on every address.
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
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/reedparlor/v1/gamemanager.grpc.pb.h"
#include "games.h"

namespace {

// gRPC may run these handlers on several threads at once. The only state is table_, which does its
// own locking, so the handlers need none.
class GameManagerService final : public reedparlor::v1::GameManager::Service {
 public:
  explicit GameManagerService(uint64_t seed) : table_(seed) {}

  grpc::Status CreateGame(grpc::ServerContext*, const reedparlor::v1::CreateGameRequest* req,
                          reedparlor::v1::CreateGameResponse* resp) override {
    // Benchmark kinds are answered before the table is asked, so they store no game; playing the
    // id "bench" afterwards gives NOT_FOUND.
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
    // strtoul stops at the first character that is not a digit and gives 0 without digits:
    // "bench-bulk-12x" means 12, and a bare "bench-bulk-" gets an empty name. The cap below keeps
    // the answer under gRPC's default receive limit of 4 MiB.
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

// The handler does nothing but set this flag, since little else may be done inside a signal
// handler; main polls it and does the shutdown.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

struct Flags {
  std::vector<std::string> listen;
  bool tls = false;
  std::string cert_file, key_file;
};

// Leaves `out` alone when the file cannot be opened. An empty file counts as read.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Insecure, or the SSL credentials the flags name; null when a file cannot
// be read.
std::shared_ptr<grpc::ServerCredentials> Credentials(const Flags& f) {
  if (!f.tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadFile(f.key_file, pair.private_key) || !ReadFile(f.cert_file, pair.cert_chain)) {
    return nullptr;
  }
  // Clients are not asked for a certificate, so TLS here proves only the server's identity.
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_key_cert_pairs.push_back(pair);
  return grpc::SslServerCredentials(options);
}

// Each --listen adds an address, while a repeated flag of the other kind replaces the earlier
// value.
bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // On a mismatch `out` stays untouched, so the branches below can try one name after another on
    // the same argument.
    auto value = [&](const char* name, std::string& out) {
      std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      out = a.substr(prefix.size());
      return true;
    };
    std::string tls;
    // A trailing --listen with no address fails this test, matches no other flag and so ends as a
    // usage error.
    if (a == "--listen" && i + 1 < argc) {
      f.listen.push_back(argv[++i]);
    } else if (value("use_tls", tls)) {
      f.tls = tls == "true";
    } else if (!value("cert_file", f.cert_file) && !value("key_file", f.key_file)) {
      return false;
    }
  }
  // TLS needs both files; without it, file flags are accepted and not used.
  return !f.tls || (!f.cert_file.empty() && !f.key_file.empty());
}

}  // namespace

// Exits with 2 for bad flags, 1 when a file cannot be read or an address cannot be bound, and 0
// after a signal.
int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fprintf(stderr,
                 "usage: game-service [--listen ADDR]... [--use_tls=true --cert_file=PEM "
                 "--key_file=PEM]\n");
    return 2;
  }
  auto creds = Credentials(flags);
  if (!creds) {
    std::fprintf(stderr, "game-service: cannot read %s or %s\n", flags.cert_file.c_str(),
                 flags.key_file.c_str());
    return 1;
  }
  std::vector<std::string>& listen = flags.listen;
  if (listen.empty()) listen = {"127.0.0.1:50051", "[::1]:50051"};

  // The builder keeps only a pointer to the service, so it is declared before the server and thus
  // destroyed after it.
  GameManagerService service(std::random_device{}());
  grpc::ServerBuilder builder;
  // Refuse a port that another process holds, instead of sharing it and
  // splitting the clients' connections between the two.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Sized in full before the loop: BuildAndStart writes the bound ports through the pointers taken
  // there, so the vector must not reallocate.
  std::vector<int> ports(listen.size());
  for (size_t i = 0; i < listen.size(); ++i) {
    builder.AddListeningPort(listen[i], creds, &ports[i]);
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
    // Port 0 means the address was not bound. One such address ends the program, even if others
    // were bound.
    if (ports[i] == 0) {
      std::fprintf(
          stderr, "game-service: could not listen on %s: the address is taken or cannot be bound\n",
          listen[i].c_str());
      return 1;
    }
  }
  // Installed before "listening" is printed, so a caller that waits for that line can send a
  // signal at once and still get the orderly shutdown.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("listening\n");
  // Output to a pipe is normally buffered; without the flush a waiting caller would not see the
  // line while the server runs.
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Running calls get one second to finish; those still open then are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
