// Calls per second on one channel, reedrpc: sequential small calls, eight
// threads sharing the channel, or 1 MiB responses; or "handshake", the time
// from a new channel's creation to its first response, a new channel each
// time. Over TLS with RP_BENCH_TLS (see call_stats.h).
//   call_bench seq|threads|bulk|handshake [calls per thread]
#include <chrono>

#include "api/reedparlor/v1/gamemanager_grpc.pb.h"
#include "bench/call_stats.h"
#include "rpc/channel/channel.h"
#include "rpc/tls/credentials.h"

namespace {

constexpr const char* kTarget = "localhost:50051";
using reedrpc::channel::Channel;
using reedrpc::channel::SecurityPtr;  // null: plaintext

// One call on a channel of its own; the channel is closed before the next.
bool HandshakeCall(const SecurityPtr& security, const gamemanagerpb::CreateGameRequest& req) {
  auto ch = Channel::Open(kTarget, security);
  if (!ch.ok()) return false;
  bool ok =
      gamemanagerpb::NewGameManagerClient(ch->get())->CreateGame(reedrpc::CallContext(), &req).ok();
  (void)(*ch)->Close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o = bench::Parse(argc, argv);
  SecurityPtr security;
  if (!o.tls_ca_file.empty()) {
    reedrpc::tls::Credentials creds;
    creds.root_certs_file = o.tls_ca_file;
    creds.server_name_override = o.tls_name;
    auto made = reedrpc::tls::MakeSecurity(creds);
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      return 1;
    }
    security = *made;
  }
  gamemanagerpb::CreateGameRequest req;
  req.kind = o.kind;
  if (o.mode == "handshake") {
    return bench::RunAndReport(o, [&] { return HandshakeCall(security, req); }) ? 1 : 0;
  }
  auto ch = Channel::Open(kTarget, security);
  if (!ch.ok()) return 1;
  auto client = gamemanagerpb::NewGameManagerClient(ch->get());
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
