#include "rpc/base/cleanup.h"

#include <gtest/gtest.h>

#include <vector>

namespace reedrpc {
namespace {

// Leaves its scope by the path `early` picks, logging each step.
void LeaveScope(bool early, std::vector<int>& log) {
  Cleanup done([&log] { log.push_back(0); });
  log.push_back(1);
  if (early) return;
  log.push_back(2);
}

TEST(CleanupTest, RunsOnceWhenItsScopeEndsOnEveryPath) {
  std::vector<int> early, late;
  LeaveScope(true, early);
  LeaveScope(false, late);
  EXPECT_EQ(early, (std::vector<int>{1, 0}));
  EXPECT_EQ(late, (std::vector<int>{1, 2, 0}));
}

}  // namespace
}  // namespace reedrpc
