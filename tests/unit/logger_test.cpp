#include "support/logger.h"

#include <gtest/gtest.h>

namespace {

TEST(Logger, UnsetThresholdsComeFromTheNearestSetAncestor) {
  auto root = kivo::Logger::GetLogger("");
  auto parent = kivo::Logger::GetLogger("loggertest");
  auto child = kivo::Logger::GetLogger("loggertest.child");
  EXPECT_EQ(kivo::Logger::GetLogger("loggertest.child"), child);  // one logger per name

  const int rootLevel = root->level();
  root->setLevel(4);
  parent->setLevel(kivo::Logger::UNSET);
  child->setLevel(kivo::Logger::UNSET);
  EXPECT_EQ(child->effectiveLevel(), 4);
  EXPECT_FALSE(child->isLevelEnabled(kivo::Logger::PROGRESS));
  EXPECT_TRUE(child->isLevelEnabled(kivo::Logger::ERROR));

  parent->setLevel(2);
  EXPECT_EQ(child->effectiveLevel(), 2);
  EXPECT_TRUE(child->isLevelEnabled(kivo::Logger::WARNING));
  EXPECT_FALSE(child->isLevelEnabled(kivo::Logger::PROGRESS));

  // Either threshold lets a record through.
  child->setMemoryLevel(1);
  EXPECT_EQ(child->effectiveMemoryLevel(), 1);
  EXPECT_TRUE(child->isLevelEnabled(kivo::Logger::PROGRESS));
  child->setMemoryLevel(kivo::Logger::UNSET);
  root->setLevel(rootLevel);
}

TEST(Logger, ParsesThresholdSettings) {
  EXPECT_EQ(kivo::Logger::parseLevel(" 2 "), 2);
  EXPECT_EQ(kivo::Logger::parseLevel(""), kivo::Logger::UNSET);
  EXPECT_EQ(kivo::Logger::parseLevel("loud"), kivo::Logger::UNSET);
  const int off = kivo::Logger::parseLevel("off");
  EXPECT_GT(off, kivo::Logger::ERROR);
  EXPECT_EQ(kivo::Logger::parseLevel("OFF"), off);
}

}  // namespace
