// tally_client <target> <n>: the three streaming kinds against an
// example.tally.v1.Tally service. It has the service count up to <n>
// (server streaming), sends those numbers back to be added up (client
// streaming), then sends them one at a time and reads the running total
// after each (bidirectional). Prints one line for each; exits 1 with the
// error when a call fails.
//
// The code for tally.proto is generated at build time by reedrpc_generate().
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/channel/channel.h"
#include "tally.pb.h"
#include "tally_grpc.pb.h"

namespace {

using example::tally::v1::Number;
using example::tally::v1::Total;

reedrpc::CallContext Deadline() {
  return reedrpc::CallContext::WithDeadline(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(10));
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tally_client <target> <n>\n");
    return 2;
  }
  auto channel = reedrpc::channel::Channel::Open(argv[1], reedrpc::channel::Security::kPlaintext);
  if (!channel.ok()) return Fail(channel.error().text());
  auto tally = example::tally::v1::NewTallyClient(channel->get());

  // Server streaming: the request goes as the stream opens.
  example::tally::v1::CountRequest count;
  count.up_to = std::atoi(argv[2]);
  auto counting = tally->CountUp(Deadline(), &count);
  if (!counting.ok()) return Fail(counting.error().text());
  std::vector<int64_t> numbers;
  Number n;
  while ((*counting)->Recv(&n)) numbers.push_back(n.value);
  if (auto s = (*counting)->Finish(); !s.ok()) return Fail("CountUp: " + s.Text());
  std::string line = "counted:";
  for (int64_t v : numbers) line += " " + std::to_string(v);
  std::printf("%s\n", line.c_str());

  // Client streaming: the one response comes after CloseSend.
  auto adding = tally->Add(Deadline());
  if (!adding.ok()) return Fail(adding.error().text());
  for (int64_t v : numbers) {
    n.value = v;
    if (!(*adding)->Send(n)) break;  // the call ended: Finish says how
  }
  (*adding)->CloseSend();
  Total total;
  bool got = (*adding)->Recv(&total);
  if (auto s = (*adding)->Finish(); !s.ok() || !got) return Fail("Add: " + s.Text());
  std::printf("added: %lld of %d\n", static_cast<long long>(total.sum), total.count);

  // Bidirectional: one number out, one running total back.
  auto running = tally->RunningTotal(Deadline());
  if (!running.ok()) return Fail(running.error().text());
  line = "running:";
  for (int64_t v : numbers) {
    n.value = v;
    if (!(*running)->Send(n) || !(*running)->Recv(&total)) break;
    line += " " + std::to_string(total.sum);
  }
  (*running)->CloseSend();
  if (auto s = (*running)->Finish(); !s.ok()) return Fail("RunningTotal: " + s.Text());
  std::printf("%s\n", line.c_str());
  (void)(*channel)->Close();
  return 0;
}
