#include "rpc/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace reedrpc::log
