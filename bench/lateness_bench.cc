// How late calls return after their deadlines when many threads share one
// channel, beside a thread that only sleeps until the same kind of deadline
// (what the machine's scheduling alone costs), and how long the channel's
// state() takes meanwhile.
//   lateness_bench failfast|deadlines [seconds] [threads]
// failfast: nothing listens on the target, so calls fail at once or wait
//   for an attempt under way (each with a deadline 0-50 ms ahead);
// deadlines: the target accepts and never answers, so every call waits for
//   the connection until its deadline (0-50 ms ahead).
// Prints one JSON line: p50/p99/max lateness of calls, of the sleeper, of
// a thread as busy as the callers that only watches the clock (what the run
// queue alone costs), and how long state() takes, in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/reedparlor/v1/gamemanager_grpc.pb.h"
#include "rpc/channel/channel.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port: listening without accepting (the TCP handshake completes,
// nothing is ever said), or closed.
int Port(bool listen_on_it, int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listen_on_it) {
    listen(fd, 1024);
  } else {
    close(fd);
    fd = -1;
  }
  return ntohs(a.sin_port);
}

struct Samples {
  std::mutex mu;
  std::vector<int64_t> us;
  void Add(std::vector<int64_t>& v) {
    std::lock_guard<std::mutex> lock(mu);
    us.insert(us.end(), v.begin(), v.end());
  }
  std::string Json(const char* name) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
      return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
    };
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "\"%s\": {\"n\": %zu, \"p50\": %lld, \"p99\": %lld, \"max\": %lld}", name,
                  us.size(), static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
                  static_cast<long long>(us.empty() ? 0 : us.back()));
    return buf;
  }
};

int64_t LateUs(Clock::time_point at, Clock::time_point deadline) {
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(at - deadline).count());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "failfast";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int threads = argc > 3 ? std::atoi(argv[3]) : 32;
  int listen_fd = -1;
  int port = Port(mode == "deadlines", listen_fd);
  auto ch = reedrpc::channel::Channel::Open("127.0.0.1:" + std::to_string(port),
                                            reedrpc::channel::Security::kPlaintext);
  if (!ch.ok()) return 1;
  auto client = gamemanagerpb::NewGameManagerClient(ch->get());
  Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  Samples calls, sleeper, spinner, state;
  std::atomic<long> failed_at_once{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      std::mt19937 rng(i);
      std::uniform_int_distribution<int> ms(0, 50);
      std::vector<int64_t> mine;
      gamemanagerpb::CreateGameRequest req;
      req.kind = "pig";
      while (Clock::now() < end) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms(rng));
        auto r = client->CreateGame(reedrpc::CallContext::WithDeadline(deadline), &req);
        Clock::time_point back = Clock::now();
        if (back < deadline) ++failed_at_once;
        mine.push_back(LateUs(back, deadline));
      }
      calls.Add(mine);
    });
  }
  // The baselines: deadlines drawn alike, each waited out by `wait`, which
  // returns when it noticed the deadline.
  auto baseline = [&](unsigned seed, Samples& out, auto wait) {
    return std::thread([&, seed, wait] {
      std::mt19937 rng(seed);
      std::uniform_int_distribution<int> ms(0, 50);
      std::vector<int64_t> mine;
      while (Clock::now() < end) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms(rng));
        mine.push_back(LateUs(wait(deadline), deadline));
      }
      out.Add(mine);
    });
  };
  std::thread sleeping = baseline(1000, sleeper, [](Clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
    return Clock::now();
  });
  // A thread as busy as the callers, with no channel: it looks at the clock
  // until each deadline, so its lateness is what the run queue alone costs.
  std::thread spinning = baseline(2000, spinner, [](Clock::time_point deadline) {
    Clock::time_point now;
    while ((now = Clock::now()) < deadline) {
    }
    return now;
  });
  std::thread watching([&] {
    std::vector<int64_t> mine;
    while (Clock::now() < end) {
      Clock::time_point start = Clock::now();
      (void)(*ch)->state();
      mine.push_back(LateUs(Clock::now(), start));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.Add(mine);
  });
  for (auto& t : pool) t.join();
  sleeping.join();
  spinning.join();
  watching.join();
  (void)(*ch)->Close();
  if (listen_fd >= 0) close(listen_fd);
  std::printf(
      "{\"mode\": \"%s\", \"threads\": %d, \"returned_before_deadline\": %ld, %s, %s, %s, "
      "%s}\n",
      mode.c_str(), threads, failed_at_once.load(), calls.Json("calls").c_str(),
      sleeper.Json("sleeper").c_str(), spinner.Json("spinner").c_str(),
      state.Json("state").c_str());
  return 0;
}
