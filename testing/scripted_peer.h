// A scripted HTTP/2 server for tests, built on our own frame codec and HPACK.
// It listens on 127.0.0.1 (an ephemeral port), reads the client preface,
// sends its SETTINGS, records every frame the client sends, and hands each
// request (header list and data, once the client has half-closed) to the
// test's handler, which answers with frames of its choosing.
//
// Each accepted connection runs on its own thread; handlers run there too.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/hpack/decoder.h"
#include "rpc/hpack/encoder.h"
#include "rpc/http2/frame_format.h"

namespace reedrpc::testing {

struct RecordedFrame {
  int connection;  // 0 for the first connection accepted, 1 for the next...
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;
  std::string payload;
  hpack::HeaderList headers;  // decoded, for HEADERS
};

struct PeerRequest {
  int connection;
  uint32_t stream_id;
  hpack::HeaderList headers;
  std::string data;  // every DATA byte of the stream
};

class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  void Send(const std::string& bytes);
  // Encodes the list with the connection's HPACK state and sends HEADERS.
  void SendHeaders(uint32_t stream, const hpack::HeaderList& headers, bool end_stream);
  void SendData(uint32_t stream, std::string_view data, bool end_stream);
  // 200 + application/grpc headers, one framed message, trailers.
  void SendResponse(uint32_t stream, std::string_view message, const std::string& status = "0",
                    const std::string& grpc_message = "");
  void SendTrailers(uint32_t stream, const hpack::HeaderList& trailers) {
    SendHeaders(stream, trailers, true);
  }
  // Closes the socket (the client sees EOF).
  void Close();

  static std::string Framed(std::string_view message, uint8_t flag = 0);
  static hpack::HeaderList OkHeaders() {
    return {{":status", "200"}, {"content-type", "application/grpc"}};
  }

 private:
  int fd_;
  std::mutex mu_;
  hpack::HpackEncoder encoder_;
};

class ScriptedPeer {
 public:
  using Handler = std::function<void(PeerConnection&, const PeerRequest&)>;

  struct Options {
    // The SETTINGS frame's payload values; sent first unless `first_frame` is set.
    std::vector<std::pair<http2::SettingId, uint32_t>> settings;
    std::optional<std::string> first_frame;  // raw bytes sent instead of SETTINGS
    bool ack_pings = false;
    // Hand the request to the handler once its header list is in, without
    // waiting for the client to half-close.
    bool respond_on_headers = false;
    // Send nothing at all, not even SETTINGS or acknowledgements.
    bool mute = false;
  };

  explicit ScriptedPeer(Handler handler) : ScriptedPeer(std::move(handler), Options{}) {}
  ScriptedPeer(Handler handler, Options options);
  ~ScriptedPeer();

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  std::vector<RecordedFrame> frames();
  // Waits (at most `timeout`) until a recorded frame satisfies `pred`.
  bool WaitFor(const std::function<bool(const RecordedFrame&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Waits until every accepted connection has been closed by the client.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  int connections();

 private:
  void AcceptLoop();
  void Serve(int index, int fd);

  Handler handler_;
  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedFrame> frames_;
  std::vector<std::thread> servers_;
  std::vector<int> fds_;
  int open_ = 0;
  int accepted_ = 0;
  bool stopping_ = false;
};

}  // namespace reedrpc::testing
