// Two runs that change files at once: the second waits for the first, or gives up clearly.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;
using Clock = std::chrono::steady_clock;

TEST(RunLock, ASecondChangingRunWaitsForTheFirstAndThenGivesUp) {
  Sandbox sandbox;
  layAgentComponents(sandbox);
  ASSERT_EQ(sandbox.shell("touch /run/tessary.lock").exitCode, 0);

  // Held for a moment: the run waits, then goes on.
  const pid_t brief = sandbox.spawn({"/usr/bin/flock", "/run/tessary.lock", "/bin/sleep", "2"});
  ASSERT_EQ(sandbox.shell("sleep 0.3").exitCode, 0);
  const RunResult waited = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(waited.exitCode, 186) << waited.err;  // it went on, and found nothing to put back
  EXPECT_TRUE(containsText(waited.err, "Waiting for another tessary run to finish...\n")) << waited.err;
  sandbox.stop(brief);

  // Held for longer than a run waits: a clear failure, and nothing restored. Half a minute of
  // waiting, in the plain build only: the sanitizers have seen the waiting code above.
#ifdef TESSARY_SANITIZED
  GTEST_SKIP() << "the plain build waits out the lock";
#endif
  sandbox.writeFile("/etc/nsswitch.conf.pre_tessary", "backup\n");
  const pid_t holder = sandbox.spawn({"/usr/bin/flock", "/run/tessary.lock", "/bin/sleep", "120"});
  ASSERT_EQ(sandbox.shell("sleep 0.3").exitCode, 0);
  const auto start = Clock::now();
  const RunResult refused = runTessary(sandbox, {"-r"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(45));
  EXPECT_EQ(refused.exitCode, 180) << refused.err;
  // The file still names the earlier run, which has ended: the holder is not a tessary run.
  EXPECT_TRUE(containsText(refused.err, "Another process holds /run/tessary.lock; try again when it has finished\n"))
      << refused.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf.pre_tessary"), "backup\n");

  // Operations that only read do not wait.
  const RunResult report = runTessary(sandbox, {"-s"});
  EXPECT_NE(report.exitCode, 180);
  sandbox.stop(holder);
}

// A read-only /run (a rescue system): a lock file there still locks, opened for reading; where
// there is none, no run can make one, and the run goes on without it.
TEST(RunLock, AReadOnlyRunDirectoryDoesNotStopARestore) {
  Sandbox sandbox;
  layAgentComponents(sandbox);
  sandbox.writeFile("/etc/nsswitch.conf.pre_tessary", "backup\n");
  ASSERT_EQ(
      sandbox.shell("touch /run/tessary.lock && mount --bind /run /run && mount -o remount,ro,bind /run").exitCode, 0);
  const RunResult locked = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(locked.exitCode, 0) << locked.err;
  EXPECT_FALSE(containsText(locked.err, "without the lock")) << locked.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"), "backup\n");

  ASSERT_EQ(sandbox.shell("umount /run && rm /run/tessary.lock && mount -t tmpfs -o ro,mode=0755 tmpfs /run").exitCode,
            0);
  const RunResult unlocked = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(unlocked.exitCode, 186) << unlocked.err;  // it ran: the backup was put back before
  EXPECT_TRUE(containsText(unlocked.err,
                           "/run/tessary.lock cannot be made on a read-only file system: running without the lock\n"))
      << unlocked.err;
}

}  // namespace
