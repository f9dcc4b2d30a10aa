#include <gtest/gtest.h>

#include <chrono>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;
using Clock = std::chrono::steady_clock;

TEST(SupportedSamba, StandInTreeUnderConfiguredBasePathIsFound) {
  Sandbox sandbox;
  StandInSamba samba;
  samba.basePath = "/srv/samba3";
  samba.layInto(sandbox);
  writeAgentConfig(sandbox, "samba.base.path: /srv/samba3\nsamba.version: 3.0.28a 3.0.25b\n");
  const RunResult r = runTessary(sandbox, {"-V", "-s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "   Found supported Samba version: 3.0.28a\n   Samba base directory = /srv/samba3\n"))
      << r.err;
  EXPECT_TRUE(containsText(r.err, "Tessary Exit Code=0 (Success).")) << r.err;
}

// A daemon that hangs, floods or crashes gives no version: the run ends in bounded time
// and reports it as the wrong version instead of accepting it.
TEST(SupportedSamba, MisbehavingDaemonsEndInBoundedTimeAndAreNotAccepted) {
  const StandInSamba::Daemon daemons[] = {StandInSamba::Daemon::Hang, StandInSamba::Daemon::Flood,
                                          StandInSamba::Daemon::Crash};
  for (StandInSamba::Daemon daemon : daemons) {
    Sandbox sandbox;
    StandInSamba samba;
    samba.daemon = daemon;
    samba.layInto(sandbox);
    writeAgentConfig(sandbox, "samba.version: 3.0.28a\n");
    const auto start = Clock::now();
    const RunResult r = runTessary(sandbox, {"-s"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 164) << static_cast<int>(daemon) << r.err;
    EXPECT_EQ(r.err, "Wrong version of Samba found: ()\n") << static_cast<int>(daemon);
  }
}

TEST(SupportedSamba, DaemonWithoutBuildInfoFallsBackToThePrefixLayout) {
  Sandbox sandbox;
  StandInSamba samba;
  samba.daemon = StandInSamba::Daemon::NoBuildInfo;
  samba.smbdAsSymlink = true;
  samba.layInto(sandbox);
  writeAgentConfig(sandbox, "samba.version: 3.0.28a\n");
  const RunResult r = runTessary(sandbox, {"-V", "-s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "Found supported Samba version: 3.0.28a")) << r.err;
}

}  // namespace
