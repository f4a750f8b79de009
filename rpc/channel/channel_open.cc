// Opening a channel: the target read and checked before anything is
// made, the wake-ups made, the worker started.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "rpc/base/log.h"
#include "rpc/base/quote.h"
#include "rpc/channel/channel.h"
#include "rpc/channel/proxy.h"

namespace reedrpc::channel {

namespace {

// What a target names: the address to dial and the authority calls send.
struct Endpoint {
  HostPort host_port;
  std::string authority;
};

// Everything the target must be is checked before anything is created, so
// that a bad target fails when the channel opens rather than on every call.
Result<Endpoint> ReadTarget(std::string_view target) {
  log::Info("core", "original dial target is: " + Quote(target));
  Target t = ParseTarget(target);
  if (t.scheme != "passthrough" && t.scheme != "dns") {
    return Status(Code::kUnimplemented, "target scheme " + Quote(t.scheme) + " is not supported");
  }
  std::string authority = AuthorityFor(t.endpoint);
  log::Info("core", "Channel authority set to " + Quote(authority));
  auto hp = SplitHostPort(t.endpoint);
  if (!hp) return Status(Code::kInvalidArgument, "target " + Quote(target) + " has no host");
  if (!IsValidPort(hp->port)) {
    return Status(Code::kInvalidArgument, "target " + Quote(target) + " has an invalid port " +
                                              Quote(hp->port) +
                                              ": a port is a decimal number from 0 to 65535");
  }
  // A host named localhost or a loopback address is never proxied, so the
  // service is dialled directly whatever the proxy variables say.
  ProxyEnvironment env = ProxyEnvironment::FromProcess();
  if (auto proxy = ProxyFor(hp->host, env)) {
    log::Info("core", "proxy " + Quote(*proxy) + " applies to " + Quote(hp->host) +
                          " but is not supported; dialling directly");
  }
  return Endpoint{std::move(*hp), std::move(authority)};
}

}  // namespace

Result<std::unique_ptr<Channel>> Channel::Open(std::string_view target, Security security,
                                               ChannelOptions options) {
  if (security != Security::kPlaintext) {
    return Status(Code::kInvalidArgument, "unsupported transport security");
  }
  return Open(target, SecurityPtr(), options);
}

Result<std::unique_ptr<Channel>> Channel::Open(std::string_view target, SecurityPtr security,
                                               ChannelOptions options) {
  auto endpoint = ReadTarget(target);
  if (!endpoint.ok()) return endpoint.error();
  // The pipe that lets Close abandon an attempt under way (a blocked dial or
  // handshake, the back-off wait); without it Close could not end them.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Status(Code::kResourceExhausted, "cannot create the channel's wake-up pipe: pipe2: " +
                                                transport::ErrnoText(errno));
  }
  transport::Fd wake_read(wake[0]), wake_write(wake[1]);
  transport::Fd worker_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!worker_wake.valid()) {
    return Status(Code::kResourceExhausted, "cannot create the channel's wake-up pipe: eventfd: " +
                                                transport::ErrnoText(errno));
  }
  std::unique_ptr<Channel> ch(new Channel(
      std::move(endpoint->host_port), std::move(endpoint->authority), std::move(security), options,
      std::move(wake_read), std::move(wake_write), std::move(worker_wake)));
  {
    log::DeferLines defer;  // the state line goes out after the lock is released
    MutexLock lock(ch->mu_);
    ch->idle_.Start();
    // Pick-first takes the one address and starts the first attempt.
    ch->connect_requested_ = true;
    ch->SetState(ConnectivityState::CONNECTING);
  }
  ch->worker_ = std::thread([p = ch.get()] { p->WorkerLoop(); });
  return ch;
}

}  // namespace reedrpc::channel
