// echo_server: the example Echo service on the C++ gRPC library, the peer of
// echo_client in the tests. Prints "listening on PORT" (any free port on
// 127.0.0.1) and serves until SIGTERM. It answers with the text it was
// sent, refuses a call without the demo token, and names the tags it got
// in a trailer.
#include "examples/echo/echo.grpc.pb.h"
#include "examples/peer_server.h"

namespace {

class Echo final : public example::echo::v1::Echo::Service {
  grpc::Status Say(grpc::ServerContext* ctx, const example::echo::v1::SayRequest* req,
                   example::echo::v1::SayResponse* resp) override {
    auto token = ctx->client_metadata().find("authorization");
    if (token == ctx->client_metadata().end() || token->second != "Bearer demo") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no demo token");
    }
    std::string tags;
    for (const auto& t : req->tags()) tags += (tags.empty() ? "" : ",") + t;
    ctx->AddTrailingMetadata("x-tags", tags);
    resp->set_text(req->text());
    resp->mutable_said_at()->set_seconds(1700000000);
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  Echo service;
  return example::ServeUntilSignal(service);
}
