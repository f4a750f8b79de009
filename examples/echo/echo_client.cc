// echo_client <target> <text>: says <text> to an example.echo.v1.Echo service
// with a token in the request's metadata, prints the answer and what the
// service put in its trailers; exits 1 with the error when the call fails.
//
// The code for echo.proto is generated at build time by reedrpc_generate().
#include <chrono>
#include <cstdio>

#include "echo.pb.h"
#include "echo_grpc.pb.h"
#include "rpc/channel/channel.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: echo_client <target> <text>\n");
    return 2;
  }
  auto channel = reedrpc::channel::Channel::Open(argv[1], reedrpc::channel::Security::kPlaintext);
  if (!channel.ok()) {
    std::fprintf(stderr, "%s\n", channel.error().text().c_str());
    return 1;
  }
  auto echo = example::echo::v1::NewEchoClient(channel->get());

  example::echo::v1::SayRequest req;
  req.text = argv[2];
  req.tags = {"example"};
  reedrpc::ResponseMetadata received;
  const reedrpc::CallOption options[] = {reedrpc::WithMetadata("authorization", "Bearer demo"),
                                         reedrpc::ReceiveMetadata(&received)};
  auto ctx = reedrpc::CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                                std::chrono::seconds(3));
  auto said = echo->Say(ctx, &req, options);
  (void)(*channel)->Close();
  if (!said.ok()) {
    std::fprintf(stderr, "%s\n", said.error().text().c_str());
    return 1;
  }
  std::printf("%s (at %lld s)\n", (*said)->GetText().c_str(),
              static_cast<long long>(reedrpc::wellknown::GetSeconds((*said)->GetSaidAt())));
  for (const auto& [key, value] : received.trailers) {
    std::printf("trailer %s: %s\n", key.c_str(), value.c_str());
  }
  return 0;
}
