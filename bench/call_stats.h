// What a per-call benchmark prints: one line of JSON with the calls made,
// the wall and CPU time they took, their latency percentiles, and the
// operator new calls of the whole process per call while they ran
// (alloc_count.cc, where it is linked into the binary; 0 where not).
//
// Over TLS when RP_BENCH_TLS names the CA's PEM file; the certificate's name
// is RP_BENCH_TLS_NAME (default reed.test, the test certificate's).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"

namespace bench {

struct Options {
  std::string mode = "seq";  // seq | threads | bulk | handshake
  int calls = 20000;         // per thread
  int threads = 1;
  std::string kind = "bench-small";
  std::string tls_ca_file;  // empty: plaintext
  std::string tls_name = "reed.test";
};

inline Options Parse(int argc, char** argv) {
  Options o;
  if (argc > 1) o.mode = argv[1];
  if (argc > 2) o.calls = std::atoi(argv[2]);
  if (o.mode == "threads") o.threads = 8;
  if (o.mode == "bulk") o.kind = "bench-bulk-1048576";
  if (const char* ca = std::getenv("RP_BENCH_TLS")) o.tls_ca_file = ca;
  if (const char* name = std::getenv("RP_BENCH_TLS_NAME")) o.tls_name = name;
  return o;
}

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline void Report(const Options& o, std::vector<double> latencies_us, double wall, double cpu,
                   int failures, uint64_t allocations) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    return latencies_us.empty() ? 0.0
                                : latencies_us[static_cast<size_t>(p * (latencies_us.size() - 1))];
  };
  size_t n = latencies_us.size();
  std::printf(
      "{\"mode\":\"%s\",\"calls\":%zu,\"failures\":%d,\"wall_s\":%.4f,\"cpu_s\":%.4f,"
      "\"calls_per_s\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"cpu_us_per_call\":%.2f,"
      "\"allocs_per_call\":%.2f}\n",
      o.mode.c_str(), n, failures, wall, cpu, n / wall, pct(0.5), pct(0.99), cpu * 1e6 / n,
      static_cast<double>(allocations) / static_cast<double>(n));
}

// Runs `call` (true on success) o.calls times on each of o.threads threads,
// timing each, and prints the report. Returns the number of failures.
template <class Call>
int RunAndReport(const Options& o, Call call) {
  std::mutex mu;
  std::vector<double> lat;
  int failures = 0;
  std::vector<std::thread> threads;
  threads.reserve(o.threads);
  double cpu0 = CpuSeconds();
  uint64_t allocs0 = AllocationsIfCounted();
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      mine.reserve(o.calls);
      int failed = 0;
      for (int i = 0; i < o.calls; ++i) {
        auto s = std::chrono::steady_clock::now();
        if (!call()) ++failed;
        auto e = std::chrono::steady_clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(e - s).count());
      }
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      failures += failed;
    });
  }
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t allocs = AllocationsIfCounted() - allocs0;
  Report(o, lat, wall, CpuSeconds() - cpu0, failures, allocs);
  return failures;
}

}  // namespace bench
