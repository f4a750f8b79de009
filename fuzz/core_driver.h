// Runs calls against a connection core on one thread, with no socket: the
// service's bytes are fed to the core only when a call waits for its next
// event, so the calls read (and grant window) as the data arrives, as they
// would over a socket. Output is taken and counted as written at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/reedparlor/v1/gamemanager.pb.h"
#include "rpc/transport/connection.h"
#include "rpc/transport/transport.h"

namespace reedrpc::fuzz {

class CoreDriver {
 public:
  // The service's bytes, fed `chunk` bytes at a time (at least 1).
  CoreDriver(std::string_view service_bytes, size_t chunk);

  // Opens a CreateGame stream with its request queued.
  uint32_t OpenCall();
  // Runs the call on stream `id` to its end; its error, if any.
  std::optional<Error> RunCall(uint32_t id, gamemanagerpb::CreateGameResponse& response);
  // Opens a bidirectional stream: its HEADERS go now, nothing else yet.
  uint32_t OpenStreamCall();
  // Runs the stream on `id` to its end, reading its messages as a stream
  // call does; before each event it waits for, it sends a message, or
  // half-closes, as the bits of `sends` say (one bit each, then the rest
  // sends nothing). The call's status.
  Status RunStreamCall(uint32_t id, uint32_t sends);
  // Ends the connection as the owner would; every stream gets its end.
  void Close();

  transport::Connection& connection() { return conn_; }

 private:
  class CoreStream;
  // Opens a stream for `path` with its HEADERS queued; 0 when the
  // connection takes no more.
  uint32_t Open(const std::string& path);
  // Feeds the next chunk, or ends the connection when none is left. False
  // when nothing more can happen.
  bool FeedMore();
  void Flush();

  transport::Connection conn_;
  std::string_view rest_;
  size_t chunk_;
  bool ended_ = false;
};

}  // namespace reedrpc::fuzz
