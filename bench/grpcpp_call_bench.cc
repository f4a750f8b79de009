// The same as call_bench, on the C++ gRPC library.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "api/reedparlor/v1/gamemanager.grpc.pb.h"
#include "call_stats.h"

namespace {

constexpr const char* kTarget = "localhost:50051";

// Insecure, or SSL that trusts the CA's file and checks the test name; null
// when the file cannot be read.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const bench::Options& o,
                                                      grpc::ChannelArguments& args) {
  if (o.tls_ca_file.empty()) return grpc::InsecureChannelCredentials();
  std::ifstream in(o.tls_ca_file, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pem.str();
  args.SetSslTargetNameOverride(o.tls_name);
  return grpc::SslCredentials(ssl);
}

bool Call(reedparlor::v1::GameManager::Stub& stub, const reedparlor::v1::CreateGameRequest& req) {
  grpc::ClientContext ctx;
  reedparlor::v1::CreateGameResponse resp;
  return stub.CreateGame(&ctx, req, &resp).ok();
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o = bench::Parse(argc, argv);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 << 20);
  // Each channel its own connection: without this, channels with the same
  // arguments share the process's subchannels, and a new channel would
  // reuse the last one's connection instead of making its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto creds = Credentials(o, args);
  if (!creds) return 1;
  reedparlor::v1::CreateGameRequest req;
  req.set_kind(o.kind);
  if (o.mode == "handshake") {
    int failures = bench::RunAndReport(o, [&] {
      auto stub =
          reedparlor::v1::GameManager::NewStub(grpc::CreateCustomChannel(kTarget, creds, args));
      return Call(*stub, req);
    });
    return failures ? 1 : 0;
  }
  auto stub = reedparlor::v1::GameManager::NewStub(grpc::CreateCustomChannel(kTarget, creds, args));
  if (!Call(*stub, req)) return 1;  // connects
  int failures = bench::RunAndReport(o, [&] { return Call(*stub, req); });
  return failures ? 1 : 0;
}
