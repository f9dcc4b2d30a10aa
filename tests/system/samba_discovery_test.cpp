#include <gtest/gtest.h>

#include <chrono>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;
using Clock = std::chrono::steady_clock;

TEST(SupportedSamba, StandInTreeUnderConfiguredBasePathIsFound) {
  Sandbox sandbox;
  StandInSamba samba;
  samba.basePath = "/srv/samba3";
  samba.layInto(sandbox);
  layAgentComponents(sandbox, "/srv/samba3/lib");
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
    layAgentComponents(sandbox);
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
  layAgentComponents(sandbox);
  writeAgentConfig(sandbox, "samba.version: 3.0.28a\n");
  const RunResult r = runTessary(sandbox, {"-V", "-s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "Found supported Samba version: 3.0.28a")) << r.err;
}

}  // namespace

namespace {

struct GuidanceCase {
  const char* name;
  std::string setting;  // samba.version; empty: the module's 3.0.28a is expected
  std::string found;    // the stand-in's version; empty: no smbd at all
  bool force;
  int exitCode;
  std::string expectedErr;  // the verbose output from the check on
  std::vector<std::string> absent;
};

TEST(SupportedSamba, GuidanceFollowsWhereTheExpectationCameFrom) {
  const GuidanceCase cases[] = {
      {"setting names another version",
       "3.0.25",
       "3.0.28a",
       false,
       164,
       "Checking for supported Samba version: 3.0.25\n"
       "The /etc/quorix/quorix.conf key: samba.version\n"
       "appears to be misconfigured as:    3.0.25\n"
       "The actual samba version found is: 3.0.28a\n"
       "Try removing this key or changing it to the actual samba version\n"
       "Wrong version of Samba found: (3.0.28a)\n",
       {}},
      {"module expects another version",
       "",
       "3.0.25",
       false,
       164,
       "Checking for supported Samba version: 3.0.28a\n"
       "The Samba SMBD found in /opt/zenthra/samba is the wrong version\n"
       "Expected Version = 3.0.28a\n"
       "Actual Version = 3.0.25\n"
       "You may attempt to override the samba version by setting\n"
       "the /etc/quorix/quorix.conf key: samba.version\n"
       "to the actual version and trying again\n"
       "Wrong version of Samba found: (3.0.25)\n",
       {}},
      {"expected text contains the found one",
       "3.0.25b",
       "3.0.25",
       false,
       0,
       "Checking for supported Samba version: 3.0.25b\n"
       "   Found supported Samba version: 3.0.25\n"
       "   Samba base directory = /opt/zenthra/samba\n",
       {}},
      {"found text longer than the expected one",
       "3.0.25",
       "3.0.25b",
       false,
       164,
       "Wrong version of Samba found: (3.0.25b)\n",
       {}},
      {"setting overrides a matching module",
       "3.0.20",
       "3.0.28a",
       false,
       164,
       "Wrong version of Samba found: (3.0.28a)\n",
       {}},
      {"commented expectation never matches",
       "#3.0.28a",
       "3.0.28a",
       false,
       164,
       "Wrong version of Samba found: (3.0.28a)\n",
       {}},
      {"force skips the comparison",
       "3.0.20",
       "3.0.28a",
       true,
       0,
       "Force option is set, skip checking for supported Samba version.\nTessary Exit Code=0 (Success).\n",
       {"Checking for supported", "Found supported"}},
      {"force does not make a missing daemon acceptable",
       "",
       "",
       true,
       163,
       "Unable to find the supported Samba's SMBD.\n"
       "Expected Samba SBIN Location: /opt/zenthra/samba\n"
       "Please install the supported Samba Version and rerun this program.\n"
       "Supported Samba was not found\n",
       {"Expected Samba Version"}},
      {"missing daemon",
       "",
       "",
       false,
       163,
       "Unable to find the supported Samba's SMBD.\n"
       "Expected Samba SBIN Location: /opt/zenthra/samba\n"
       "Expected Samba Version: 3.0.28a\n"
       "Please install the supported Samba Version and rerun this program.\n"
       "Supported Samba was not found\n",
       {}},
  };
  for (const GuidanceCase& c : cases) {
    Sandbox sandbox;
    StandInSamba samba;
    if (c.found.empty())
      samba.daemon = StandInSamba::Daemon::Missing;
    else
      samba.version = c.found;
    samba.layInto(sandbox);
    layAgentComponents(sandbox);
    if (!c.setting.empty()) writeAgentConfig(sandbox, "samba.version: " + c.setting + "\n");
    std::vector<std::string> args = {"-V", "-s"};
    if (c.force) args.push_back("-f");
    const RunResult r = runTessary(sandbox, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
    EXPECT_TRUE(containsText(r.err, c.expectedErr)) << c.name << "\n" << r.err;
    for (const std::string& text : c.absent) EXPECT_FALSE(containsText(r.err, text)) << c.name << "\n" << r.err;
  }
}

}  // namespace
