// Local users against a root run: paths through their directories and links, special files in
// the place of files tessary reads or writes, leftover names and planted backups.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string PASSWD_FILE = "/etc/passwd";
const std::string GROUP_FILE = "/etc/group";

struct RedirectCase {
  const char* what;
  std::string setup;  // shell, run as root; "as alice" parts use setpriv
  std::string uidFile;
  std::string gidFile;
  std::string reason;
};

TEST(HostileInput, ExportPathsThatAnotherUserCouldRedirectAreRefused) {
  const std::string asAlice = "setpriv --reuid 1000 --regid 1000 --clear-groups ";
  const RedirectCase cases[] = {
      {"a link to /etc in alice's home",
       "mkdir -p /home/alice && chown 1000:1000 /home/alice && " + asAlice + "ln -s /etc /home/alice/ids",
       "/home/alice/ids/passwd", "/home/alice/ids/group",
       "Refusing /home/alice/ids/passwd: /home/alice belongs to uid 1000"},
      {"alice's link to /etc in sticky /tmp", asAlice + "ln -s /etc /tmp/d", "/tmp/d/passwd", "/tmp/d/group",
       "Refusing /tmp/d/passwd: /tmp/d is a symbolic link placed by uid 1000 in /tmp"},
      {"a group-writable directory", "mkdir -m 0775 /srv/drop", "/srv/drop/passwd", "/srv/drop/group",
       "Refusing /srv/drop/passwd: /srv/drop can be written by users other than its owner"},
  };
  for (const RedirectCase& c : cases) {
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    ASSERT_EQ(sandbox.shell(c.setup).exitCode, 0) << c.what;
    const std::string passwdBefore = sandbox.readFile(PASSWD_FILE).value_or("<missing>");
    const std::string groupBefore = sandbox.readFile(GROUP_FILE).value_or("<missing>");
    const RunResult r = runTessary(sandbox, {"-E", "-u", c.uidFile, "-g", c.gidFile});
    EXPECT_EQ(r.exitCode, 184) << c.what << ": " << r.err;
    EXPECT_TRUE(containsText(r.err, c.reason)) << c.what << ": " << r.err;
    EXPECT_EQ(sandbox.readFile(PASSWD_FILE).value_or("<missing>"), passwdBefore) << c.what;
    EXPECT_EQ(sandbox.readFile(GROUP_FILE).value_or("<missing>"), groupBefore) << c.what;
  }
}

TEST(HostileInput, SpecialFilesAreRefusedWithoutAHang) {
  struct Case {
    const char* what;
    std::string setup;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {"a device as the user export file",
       "mkdir -p /srv/ids && mknod /srv/ids/passwd c 1 3",
       {"-E", "-u", "/srv/ids/passwd", "-g", "/srv/ids/group"},
       179,
       "Cannot write export file /srv/ids/passwd: it exists and is not a regular file"},
      {"a FIFO as the idmap database",
       "rm -f /opt/zenthra/samba/var/locks/winbindd_idmap.tdb && "
       "mkfifo /opt/zenthra/samba/var/locks/winbindd_idmap.tdb",
       {"-E"},
       181,
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    ASSERT_EQ(sandbox.shell(c.setup).exitCode, 0) << c.what;
    const RunResult r = runTessary(sandbox, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
    EXPECT_TRUE(containsText(r.err, c.message)) << c.what << ": " << r.err;
  }
  // The device is still a device.
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  ASSERT_EQ(sandbox.shell(cases[0].setup).exitCode, 0);
  runTessary(sandbox, cases[0].args);
  EXPECT_TRUE(S_ISCHR(sandbox.statOf("/srv/ids/passwd").st_mode));
}

TEST(HostileInput, TheSweepLeavesOtherUsersFilesAndPlantedBackupsAreNotRestored) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  // A file of another user that looks like a leftover temporary file of the export.
  ASSERT_EQ(
      sandbox
          .shell("mkdir -p /srv/ids && chmod 1777 /srv/ids && "
                 "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c 'echo mine > /srv/ids/passwd.tmp-abc123'")
          .exitCode,
      0);
  const RunResult exported = runTessary(sandbox, {"-E", "-u", "/srv/ids/passwd", "-g", "/srv/ids/group"});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(sandbox.readFile("/srv/ids/passwd.tmp-abc123").value_or("<missing>"), "mine\n");

  // A FIFO planted as the backup of the name-service switch is not put back by restore.
  const std::string nsswitch = sandbox.readFile("/etc/nsswitch.conf").value_or("<missing>");
  ASSERT_EQ(sandbox.shell("mkfifo /etc/nsswitch.conf.pre_tessary").exitCode, 0);
  const RunResult restored = runTessary(sandbox, {"-V", "-r"});
  EXPECT_TRUE(containsText(restored.err,
                           "Not restoring /etc/nsswitch.conf: /etc/nsswitch.conf.pre_tessary is not a "
                           "backup made by tessary."))
      << restored.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf").value_or("<missing>"), nsswitch);
}

}  // namespace
