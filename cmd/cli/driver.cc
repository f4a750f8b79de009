/*
 * Plays one game from the command line: it has the game service create a game of the kind in
 * args[1], plays it once under the id that comes back, and prints that id and the outcome. Run
 * returns 0 after success or the usage text, and 2 when a step fails, with a report on standard
 * error. Once the channel is open, every way out cancels the create context and then closes the
 * channel.
 */
#include "cmd/cli/driver.h"

#include <unistd.h>

#include <chrono>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "api/reedparlor/v1/gamemanager_grpc.pb.h"
#include "rpc/base/context.h"
#include "rpc/channel/channel.h"

namespace cli {
namespace {

constexpr std::string_view kTarget = "localhost:50051";
constexpr auto kCreateGameDeadline = std::chrono::seconds(3);

// One unbuffered write; a failure changes nothing in the run.
void WriteOut(std::string_view line) {
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

int Abort(std::string_view text, std::string_view failed_step) {
  std::string msg = AbortMessage(text, failed_step);
  ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
  (void)n;
  return 2;
}

}  // namespace

std::string AbortMessage(std::string_view text, std::string_view failed_step) {
  std::string msg = "panic: ";
  // A tab follows each newline, so "a\nb" becomes "a\n\tb" and later lines of the text stay
  // indented under the first.
  for (char c : text) {
    msg.push_back(c);
    if (c == '\n') msg.push_back('\t');
  }
  msg += "\n\n";
  msg += "call chain at the failure:\n";
  msg += "\tcli::Run (cmd/cli/driver.cc): ";
  msg += failed_step;
  msg += "\n\tmain (cmd/cli/main.cc)\n";
  return msg;
}

int Run(std::span<const char* const> args) {
  if (args.size() < 2) {
    WriteOut("usage: cli <game> (highlow|pig)\n");
    return 0;
  }
  WriteOut("here\n");
  std::string kind = args[1];  // bytes as given: no trimming, no check of the encoding

  auto opened = reedrpc::channel::Channel::Open(kTarget, reedrpc::channel::Security::kPlaintext);
  if (!opened.ok()) return Abort(opened.error().text(), "opening the game service connection");
  // conn refers into opened, which must therefore live until Run returns.
  reedrpc::channel::Channel& conn = **opened;  // closing is due from here on
  auto client = gamemanagerpb::NewGameManagerClient(&conn);

  auto ctx =
      reedrpc::CallContext::WithDeadline(std::chrono::steady_clock::now() + kCreateGameDeadline);
  // Releasing the deadline is due from here on; it comes before the close.
  auto finish = [&] {
    ctx.Cancel();
    (void)conn.Close();
  };

  gamemanagerpb::CreateGameRequest create;
  create.kind = kind;
  auto created = client->CreateGame(ctx, &create);
  if (!created.ok()) {
    // The cleanup runs before the report is written; the error text stays valid because created is
    // still in scope.
    finish();
    return Abort(created.error().text(), "CreateGame");
  }

  gamemanagerpb::PlayOnceRequest play;
  play.id = (*created)->GetId();
  auto played = client->PlayOnce(reedrpc::CallContext(), &play);  // no deadline
  if (!played.ok()) {
    finish();
    return Abort(played.error().text(), "PlayOnce");
  }

  WriteOut("[" + (*created)->GetId() + "] " + (*played)->GetOutcome() + "\n");
  finish();
  return 0;
}

}  // namespace cli
