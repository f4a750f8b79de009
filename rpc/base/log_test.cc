#include "rpc/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace reedrpc::log {
namespace {

// Standard error redirected into a pipe for the test's lifetime.
class StderrPipe {
 public:
  StderrPipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    read_ = p[0];
    saved_ = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(read_);
  }
  std::string Take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(read_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int read_ = -1, saved_ = -1;
};

TEST(DeferLinesTest, LinesFormedInsideGoOutWhenTheOutermostScopeEnds) {
  // Error lines are on with no variable set.
  StderrPipe err;
  {
    DeferLines outer;
    Error("core", "first");
    {
      DeferLines inner;
      Error("core", "second");
    }
    EXPECT_EQ(err.Take(), "") << "held while any scope lives";
  }
  std::string out = err.Take();
  EXPECT_NE(out.find("[core] first\n"), std::string::npos) << out;
  EXPECT_LT(out.find("first"), out.find("second")) << out;

  {
    DeferLines scope;
    Error("core", "third");
    FlushDeferred();  // at a point where no lock is held
    EXPECT_NE(err.Take().find("[core] third\n"), std::string::npos);
  }
  Error("core", "direct");
  EXPECT_NE(err.Take().find("[core] direct\n"), std::string::npos);
}

// Every line passes, stamped a second after the one before, and is kept.
class Capture {
 public:
  Capture() {
    hooks_.config = Config{static_cast<int>(Severity::kInfo), 0, false};
    hooks_.now = [this] { return std::time_t{1688169600} + tick_++; };
    hooks_.sink = [this](std::string_view lines) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += lines;
    };
    SetTestHooks(&hooks_);
  }
  ~Capture() { SetTestHooks(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  TestHooks hooks_;
  std::atomic<std::time_t> tick_{0};
  std::mutex mu_;
  std::string text_;
};

// A line held back under one thread's lock and a later line of another
// thread come out in the order of their stamps.
TEST(DeferLinesTest, LinesOfTwoThreadsComeOutInTheOrderOfTheirStamps) {
  Capture capture;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  std::thread holder([&] {
    DeferLines scope;  // as if under a lock until the other thread has written
    Info("core", "formed first");
    std::unique_lock<std::mutex> lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  Info("core", "formed second");
  std::string before_release = capture.text();
  {
    std::lock_guard<std::mutex> lock(mu);
    step = 2;
  }
  cv.notify_all();
  holder.join();
  std::string out = capture.text();
  size_t first = out.find("INFO: [core] formed first\n");
  size_t second = out.find("INFO: [core] formed second\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second) << out;
  size_t next_line = out.find('\n') + 1;
  EXPECT_LT(out.substr(0, 19), out.substr(next_line, 19)) << "stamps in writing order: " << out;
  EXPECT_EQ(before_release, out) << "the thread that wrote took the line held back too";
}

// Inside a deferring scope, a stretch with no lock held writes at once.
TEST(DeferLinesTest, UndeferLinesWritesWhatWaitsAndWhatIsFormedInIt) {
  Capture capture;
  DeferLines scope;
  Info("core", "one");
  EXPECT_EQ(capture.text(), "");
  {
    UndeferLines unlocked;
    EXPECT_NE(capture.text().find("[core] one\n"), std::string::npos);
    Info("core", "two");
    EXPECT_NE(capture.text().find("[core] two\n"), std::string::npos);
  }
  Info("core", "three");
  EXPECT_EQ(capture.text().find("three"), std::string::npos) << "held again";
  FlushDeferred();
  EXPECT_NE(capture.text().find("[core] three\n"), std::string::npos);
}

}  // namespace
}  // namespace reedrpc::log
