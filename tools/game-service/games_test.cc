/*
 * Checks the wording of outcomes and the refusal of unknown input, not exact rolls or cards, so
 * the tests don't hang on the numbers a seed gives.
 */
#include "games.h"

#include <gtest/gtest.h>

namespace games {
namespace {

TEST(GameTableTest, CreatesKnownKindsAndPlaysThem) {
  GameTable t(42);
  auto pig = t.Create("pig");
  auto hl = t.Create("highlow");
  ASSERT_TRUE(pig && hl);
  EXPECT_NE(*pig, *hl);
  for (int i = 0; i < 50; ++i) {
    auto p = t.PlayOnce(*pig);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->rfind("rolled ", 0), 0u) << *p;
    bool pig_out = p->find(": pig out") != std::string::npos;
    bool hold = p->find(": hold at ") != std::string::npos;
    // Exactly one of the two endings must appear.
    EXPECT_NE(pig_out, hold) << *p;
    auto h = t.PlayOnce(*hl);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->rfind("drew ", 0), 0u) << *h;
  }
}

TEST(GameTableTest, RefusesUnknownKindsAndIds) {
  GameTable t(1);
  EXPECT_FALSE(t.Create("chess").has_value());
  EXPECT_FALSE(t.Create("").has_value());
  EXPECT_FALSE(t.Create("Pig").has_value());
  // Even the first pig's id is unknown here, as refused kinds store nothing.
  EXPECT_FALSE(t.PlayOnce("pig-1").has_value());
}

}  // namespace
}  // namespace games
