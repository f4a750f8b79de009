#include "rpc/base/parker.h"

#include <gtest/gtest.h>

#include <thread>

#include "rpc/base/wait.h"

namespace reedrpc {
namespace {

using namespace std::chrono_literals;

// A wake that comes at any point of the sleeper's wait, including between
// its last look at the state and its sleep, ends the wait: a lost one
// would leave the sleeper to its 10 s deadline.
TEST(ParkerTest, NoWakeIsLost) {
  for (int round = 0; round < 2000; ++round) {
    Mutex mu;
    Parker parker;
    bool ready = false;
    std::thread waker([&] {
      {
        MutexLock lock(mu);
        ready = true;
      }
      parker.Wake();
    });
    WaitOutcome outcome;
    {
      MutexLock lock(mu);
      auto ctx = CallContext::WithDeadline(std::chrono::steady_clock::now() + 10s);
      outcome = parker.Wait(mu, ctx, [&]() RP_NO_THREAD_SAFETY_ANALYSIS { return ready; });
    }
    waker.join();
    ASSERT_EQ(outcome, WaitOutcome::kReady) << "round " << round;
  }
}

TEST(ParkerTest, DeadlineAndCancellationEndTheWait) {
  Mutex mu;
  Parker parker;
  auto never = []() { return false; };
  {
    MutexLock lock(mu);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(parker.Wait(mu, CallContext::WithDeadline(start + 50ms), never),
              WaitOutcome::kDeadline);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
  }
  CallContext ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  {
    MutexLock lock(mu);
    EXPECT_EQ(parker.Wait(mu, ctx, never),
              WaitOutcome::kCanceled);  // no deadline: only the cancel ends it
  }
  canceller.join();
  // Already cancelled, and a predicate that holds: the predicate wins.
  MutexLock lock(mu);
  EXPECT_EQ(parker.Wait(mu, ctx, [] { return true; }), WaitOutcome::kReady);
  EXPECT_EQ(parker.Wait(mu, ctx, never), WaitOutcome::kCanceled);
}

}  // namespace
}  // namespace reedrpc
