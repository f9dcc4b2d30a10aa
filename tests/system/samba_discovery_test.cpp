#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

namespace {

// What a configure run changes or makes on the winbind host, for comparing before and after.
const char* const CONFIGURED_PATHS[] = {"/etc/nsswitch.conf",
                                        "/etc/pam.d/common-auth",
                                        "/etc/quorix/quorix.conf",
                                        "/etc/passwd",
                                        "/opt/zenthra/samba/lib/smb.conf",
                                        "/opt/zenthra/samba/private/secrets.tdb",
                                        "/opt/zenthra/samba/var/locks/winbindd_idmap.tdb.pre_tessary",
                                        "/var/quorix/samba/passwd",
                                        "/var/quorix/samba/group",
                                        "/usr/sbin/smbd",
                                        "/usr/bin/net"};

using State = std::map<std::string, std::string>;

State configuredState(const Sandbox& sandbox) {
  State state;
  for (const char* path : CONFIGURED_PATHS) state[path] = describePath(sandbox, path);
  // Backups and temporary files anywhere tessary writes.
  state["made"] =
      sandbox.shell("find /etc /opt /var/quorix /usr/sbin /usr/bin /srv -name '*.pre_tessary*' -o -name '*.tmp-*'").out;
  return state;
}

void expectUnchanged(const Sandbox& sandbox, const State& before) {
  const State after = configuredState(sandbox);
  for (const auto& [path, was] : before) EXPECT_EQ(after.at(path), was) << path;
}

// The stand-in smbd with one line of its `smbd -b` output replaced, recording that it ran.
std::string smbdReporting(const std::string& line, const std::string& replacement) {
  std::string script = StandInSamba().smbdScript();
  const std::size_t at = script.find(line);
  if (at == std::string::npos) throw std::runtime_error("the stand-in smbd has no line " + line);
  script.replace(at, line.size(), replacement);
  return script;
}

// The agent's client library, the ID-mapper module and the Samba daemon are loaded or run as
// root: each, and every directory above it, must be root's and closed to group and others, or
// the run stops with the component's code before it changes anything or runs the daemon.
TEST(ComponentTrust, ComponentsOthersCouldHaveChangedAreRefusedBeforeAnythingChanges) {
  const std::string velapi = "/usr/share/quorix/lib/libvelapi.so";
  const std::string qrx = "/opt/zenthra/samba/lib/idmap/qrx.so";
  const std::string smbd = "/opt/zenthra/samba/sbin/smbd";
  const struct {
    const char* what;
    std::string make;
    int exitCode;
    std::string message;
  } cases[] = {
      {"client library writable by others", "chmod 0757 " + velapi, 161,
       "Failed to load VELAPI library(" + velapi + " is writable by group or others (mode 0757))\n"},
      {"client library's directory writable by its group", "chmod 0775 /usr/share/quorix", 161,
       "Failed to load VELAPI library(/usr/share/quorix is writable by group or others (mode 0775))\n"},
      {"module owned by a user", "chown 1000 " + qrx, 156,
       "Failed to load qrx idmap module(" + qrx + " is owned by uid 1000, not root)\n"},
      {"module's directory writable by others", "chmod 0777 /opt/zenthra/samba/lib/idmap", 156,
       "Failed to load qrx idmap module(/opt/zenthra/samba/lib/idmap is writable by group or others (mode 0777))\n"},
      {"daemon writable by others", "chmod 0777 " + smbd, 164,
       "The Samba under /opt/zenthra/samba cannot be used: its smbd is not run: " + smbd +
           " is writable by group or others (mode 0777)\n"},
      {"daemon's directory owned by a user", "chown 1000 /opt/zenthra/samba/sbin", 164,
       "The Samba under /opt/zenthra/samba cannot be used: its smbd is not run: /opt/zenthra/samba/sbin is owned "
       "by uid 1000, not root\n"},
      {"daemon linked to a file in a directory others may write",
       "mkdir -m 1777 /srv/drop && mv " + smbd + " /srv/drop/smbd && ln -s /srv/drop/smbd " + smbd, 164,
       "The Samba under /opt/zenthra/samba cannot be used: its smbd is not run: /srv/drop is writable by group or "
       "others (mode 1777)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    sandbox.writeFile(smbd, smbdReporting("case \"$1\" in\n", "touch /run/smbd-ran\ncase \"$1\" in\n"), 0755);
    ASSERT_EQ(sandbox.shell(c.make).exitCode, 0);
    const State before = configuredState(sandbox);

    const RunResult r = runTessary(sandbox, {"-c"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(containsText(r.err, c.message)) << c.message << "--- in ---\n" << r.err;
    expectUnchanged(sandbox, before);
    // A daemon that is refused is never run; a trusted one is, to learn the module directory.
    EXPECT_EQ(sandbox.exists("/run/smbd-ran"), c.exitCode != 164);
  }
}

// The paths of `smbd -b` are taken only for what they name: an absolute smb.conf, absolute
// module, lock and private directories. Any other answer stops every operation with the code of
// a build that cannot describe itself, before a file is written, here or under the directory
// the run started in.
TEST(ComponentTrust, BuildPathsThatNameSomethingElseAreRefused) {
  const char* const base = "/opt/zenthra/samba";
  const std::string configLine = std::string("CONFIGFILE: ") + base + "/lib/smb.conf";
  const std::string lockLine = std::string("LOCKDIR: ") + base + "/var/locks";
  const std::string privateLine = std::string("PRIVATE_DIR: ") + base + "/private";
  const struct {
    const char* what;
    std::string line, replacement;
    std::vector<std::string> arguments;
    std::string reason;
  } cases[] = {
      {"CONFIGFILE is /etc/passwd",
       configLine,
       "CONFIGFILE: /etc/passwd",
       {"-c"},
       "smbd -b reports CONFIGFILE: /etc/passwd, which is not a file called smb.conf"},
      {"CONFIGFILE is relative",
       configLine,
       "CONFIGFILE: smb.conf",
       {"-c"},
       "smbd -b reports CONFIGFILE: smb.conf, which is not an absolute path"},
      {"LOCKDIR is relative",
       lockLine,
       "LOCKDIR: var/locks",
       {"-c"},
       "smbd -b reports LOCKDIR: var/locks, which is not an absolute path"},
      {"PRIVATE_DIR leads elsewhere",
       privateLine,
       "PRIVATE_DIR: /opt/zenthra/samba/../../../etc",
       {"-c"},
       "smbd -b reports PRIVATE_DIR: /opt/zenthra/samba/../../../etc, which is not an absolute path"},
      {"export with a relative LOCKDIR", lockLine, "LOCKDIR: var/locks", {"-E"}, "smbd -b reports LOCKDIR: var/locks"},
      {"password with a relative PRIVATE_DIR",
       privateLine,
       "PRIVATE_DIR: private",
       {"-p"},
       "smbd -b reports PRIVATE_DIR: private"},
      {"restore with CONFIGFILE /etc/passwd",
       configLine,
       "CONFIGFILE: /etc/passwd",
       {"-r"},
       "smbd -b reports CONFIGFILE: /etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    sandbox.writeFile(std::string(base) + "/sbin/smbd", smbdReporting(c.line, c.replacement), 0755);
    // A backup of /etc/passwd that a restore would put back if it took CONFIGFILE.
    sandbox.writeFile("/etc/passwd.pre_tessary", "root:x:0:0:replaced:/root:/bin/sh\n");
    sandbox.makeDir("/srv/started-here");
    const State before = configuredState(sandbox);

    std::string command = "cd /srv/started-here && exec " + std::string(TESSARY_BINARY);
    for (const std::string& argument : c.arguments) command += " " + argument;
    const RunResult r = sandbox.shell(command);
    EXPECT_EQ(r.exitCode, 164) << r.err;
    EXPECT_TRUE(containsText(r.err, std::string("The Samba under ") + base + " cannot be used: " + c.reason)) << r.err;
    expectUnchanged(sandbox, before);
    EXPECT_EQ(sandbox.shell("ls -A /srv/started-here").out, "");
  }
}

}  // namespace
