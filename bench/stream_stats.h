// What a streaming benchmark prints: one line of JSON with the messages a
// stream moved, the wall and CPU time it took, and the rates.
//
//   <bench> server|client|pingpong|bulk64 PORT   (the interop server's port)
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "call_stats.h"

namespace bench {

// The modes: how many messages, of how many bytes, one stream moves.
struct StreamMode {
  std::string name;
  int messages = 0;
  int bytes = 0;
};

inline StreamMode ParseStreamMode(const std::string& name) {
  if (name == "server" || name == "client") return {name, 20000, 1024};
  if (name == "pingpong") return {name, 5000, 1};
  if (name == "bulk64") return {name, 2000, 65536};
  return {};
}

// Runs `body` (the messages it moved, or -1 when it failed) and reports.
template <class Body>
int RunStream(const StreamMode& m, Body body) {
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  long n = body();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  if (n <= 0) {
    std::fprintf(stderr, "%s: the stream failed\n", m.name.c_str());
    return 1;
  }
  std::printf(
      "{\"mode\":\"%s\",\"messages\":%ld,\"wall_s\":%.4f,\"cpu_s\":%.4f,\"messages_per_s\":%.1f,"
      "\"mb_per_s\":%.1f,\"cpu_us_per_message\":%.2f}\n",
      m.name.c_str(), n, wall, cpu, n / wall, n * double(m.bytes) / wall / 1e6, cpu * 1e6 / n);
  return 0;
}

}  // namespace bench
