// One stream as the connection keeps it; private to connection*.cc.
#pragma once

#include <cstdint>
#include <deque>

#include "rpc/transport/connection.h"
#include "rpc/transport/flow_control.h"

namespace reedrpc::transport {

struct Connection::StreamState {
  StreamState(uint32_t stream_id, int64_t send, uint32_t recv)
      : id(stream_id), send_window(send), inflow(recv) {}
  const uint32_t id;
  std::deque<StreamEvent> events;  // arrived, not yet taken by the call
  bool headers_seen = false;
  bool remote_ended = false;  // END_STREAM received
  bool local_ended = false;   // END_STREAM handed to the socket
  bool reset = false;         // RST_STREAM sent or received
  bool failed = false;        // an error was delivered; nothing more is
  bool send_closed = false;   // CloseSend queued END_STREAM
  // Where the stream's HEADERS frame is: in the queue, taken by the writer,
  // or handed to the socket. One never handed over was never seen by the
  // peer, so its call may be sent again elsewhere.
  enum class Headers { kQueued, kWriting, kWritten } headers = Headers::kQueued;
  // The peer has sent a frame on the stream, so it knows of the call,
  // whatever the writer has recorded of the HEADERS so far.
  bool peer_spoke = false;
  // The HEADERS wait in the queue for the request that follows them, so
  // that the two leave in one write (ReleaseHeaders ends the wait).
  bool request_pending = true;
  int64_t send_window;
  StreamInflow inflow;
  uint64_t unsent_credit = 0;  // increments of its WINDOW_UPDATEs still queued
  bool streaming = false;      // a streaming call's (Connection::OpenStream)
  bool unprocessed = false;    // failed before the peer processed any of it
};

}  // namespace reedrpc::transport
