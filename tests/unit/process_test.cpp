#include "support/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "tests/unit/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary_test::ScratchDir;

std::string script(const ScratchDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RunCapture, CapturesOutputWithCleanEnvironment) {
  ScratchDir dir;
  ::setenv("TESSARY_LEAK_CHECK", "visible", 1);
  const auto result = kivo::runCapture(
      {script(dir, "ok", "echo \"arg=$1 leak=${TESSARY_LEAK_CHECK:-none} lc=$LC_ALL\"; echo oops >&2; exit 3"), "-V"});
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.out, "arg=-V leak=none lc=C\n");

  // Settings asked for are added; standard error joins the output when it is captured.
  kivo::ProcessLimits limits;
  limits.environment = {"DEBIAN_FRONTEND=noninteractive"};
  limits.captureErrors = true;
  const auto withErrors = kivo::runCapture(
      {script(dir, "both", "echo \"fe=$DEBIAN_FRONTEND leak=${TESSARY_LEAK_CHECK:-none}\"; echo oops >&2")}, limits);
  EXPECT_EQ(withErrors.exitStatus, 0);
  EXPECT_EQ(withErrors.out, "fe=noninteractive leak=none\noops\n");
}

TEST(RunCapture, MissingProgramIsNotStarted) {
  const auto result = kivo::runCapture({"/nonexistent/sbin/smbd", "-V"});
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.out, "");
}

TEST(RunCapture, HungProgramAndItsChildrenAreKilledAtTheDeadline) {
  ScratchDir dir;
  const auto start = Clock::now();
  const auto result = kivo::runCapture({script(dir, "hang", "echo early; sleep 30 & sleep 30")},
                                       {std::chrono::milliseconds(300), 1024});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.out, "early\n");
}

TEST(RunCapture, ChattyProgramIsCutAtTheCap) {
  ScratchDir dir;
  const auto start = Clock::now();
  const auto result = kivo::runCapture({script(dir, "flood", "exec yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")},
                                       {std::chrono::seconds(20), 100000});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result.truncated);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.out.size(), 100000U);
}

TEST(RunCapture, CrashIsReportedAsNotExited) {
  ScratchDir dir;
  const auto result = kivo::runCapture({script(dir, "crash", "echo partial; kill -SEGV $$")});
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.out, "partial\n");
}

}  // namespace
