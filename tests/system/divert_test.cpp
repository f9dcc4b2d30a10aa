// Command links on paths that Debian packages own: a local dpkg diversion keeps the package's
// file under the backup name, so reinstalls keep the link and dpkg --verify stays clean, and
// -r takes the diversion back with the link. Run inside throwaway roots with this machine's
// samba-common-bin (its dpkg database is seen through the root; changes land in the root).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const char* const NET = "/usr/bin/net";
const char* const NET_DIVERTED = "/usr/bin/net.pre_tessary";
const char* const ARCHIVES = "/var/cache/apt/archives";

std::string installedVersion(const std::string& package) {
  return kivo::runCapture({"/usr/bin/dpkg-query", "-W", "-f=${Version}", package}).out;
}

// samba-common-bin's own .deb of the installed version, as scripts/setup-deps.sh leaves it in
// apt's cache; "" when there is none.
std::string packageArchive() {
  const std::string version = installedVersion("samba-common-bin");
  DIR* directory = ::opendir(ARCHIVES);
  if (directory == nullptr || version.empty()) return "";
  std::string found;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.rfind("samba-common-bin_", 0) != 0) continue;
    const std::string path = std::string(ARCHIVES) + "/" + name;
    if (kivo::runCapture({"/usr/bin/dpkg-deb", "--field", path, "Version"}).out == version + "\n") found = path;
  }
  ::closedir(directory);
  return found;
}

std::string machineFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The package's files as this machine has them, where the root has none: the sample host
// hides Samba's state directories, and the stand-in Samba clears the link paths of its
// commands.
void layPackage(Sandbox& sandbox, const std::string& package) {
  std::ifstream list("/var/lib/dpkg/info/" + package + ".list");
  for (std::string path; std::getline(list, path);) {
    struct stat st {};
    if (sandbox.exists(path) || ::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      sandbox.makeDir(path, st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      sandbox.writeFile(path, machineFile(path), st.st_mode & 07777);
    }
  }
}

std::string diversionsOf(const Sandbox& sandbox, const std::string& path) {
  return sandbox.run({"/usr/bin/dpkg-divert", "--list", path}).out;
}

// dpkg --verify of the package: its exit code, then whatever it printed.
std::string verify(const Sandbox& sandbox, const std::string& package) {
  const RunResult r = sandbox.run({"/usr/bin/dpkg", "--verify", package});
  return std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

// Each test needs this machine's samba-common-bin, seen through the throwaway roots.
class Diversion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (installedVersion("samba-common-bin").empty())
      GTEST_SKIP() << "samba-common-bin is not installed on this machine (scripts/setup-deps.sh installs it)";
  }
};

TEST_F(Diversion, PackageCommandIsDivertedKeptOverAReinstallAndGivenBackByRestore) {
  Sandbox sb;
  StandInAgent agent(sb);
  prepareJoinedHost(sb, agent);
  layPackage(sb, "samba-common-bin");
  const std::string original = machineFile(NET);
  ASSERT_FALSE(original.empty());
  ASSERT_EQ(verify(sb, "samba-common-bin"), "0\n") << "this machine's samba-common-bin is not as installed";

  const RunResult check = runTessary(sb, {"--check"});
  EXPECT_EQ(check.exitCode, 185) << check.err;
  EXPECT_TRUE(containsText(check.out, std::string("Pending: divert ") + NET + " to " + NET_DIVERTED +
                                          " (a local dpkg diversion: samba-common-bin installs its file there"))
      << check.out;
  EXPECT_EQ(diversionsOf(sb, NET), "");

  const RunResult configured = runTessary(sb, {"-V", "-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_EQ(sb.linkTarget(NET), "/opt/zenthra/samba/bin/net");
  EXPECT_EQ(diversionsOf(sb, NET), std::string("local diversion of ") + NET + " to " + NET_DIVERTED + "\n");
  EXPECT_EQ(sb.readFile(NET_DIVERTED), original);
  EXPECT_EQ(verify(sb, "samba-common-bin"), "0\n");

  // A reinstall of the package puts its file at the diverted name and leaves the link.
  const std::string deb = packageArchive();
  if (deb.empty()) {
    ADD_FAILURE() << "no samba-common-bin " << installedVersion("samba-common-bin") << " .deb in " << ARCHIVES
                  << ": scripts/setup-deps.sh fetches it";
  } else {
    ASSERT_EQ(sb.run({"/usr/bin/chmod", "0600", NET_DIVERTED}).exitCode, 0);  // to see it is written anew
    const RunResult reinstall = sb.run({"/usr/bin/dpkg", "-i", deb}, 0, std::chrono::seconds(180));
    ASSERT_EQ(reinstall.exitCode, 0) << reinstall.out << reinstall.err;
    EXPECT_EQ(sb.linkTarget(NET), "/opt/zenthra/samba/bin/net");
    EXPECT_EQ(sb.readFile(NET_DIVERTED), original);
    EXPECT_EQ(modeOf(sb, NET_DIVERTED), 0755U);
    EXPECT_EQ(verify(sb, "samba-common-bin"), "0\n");
  }
  // A second configure run keeps the one diversion.
  ASSERT_EQ(runTessary(sb, {"-c"}).exitCode, 0);
  EXPECT_EQ(diversionsOf(sb, NET), std::string("local diversion of ") + NET + " to " + NET_DIVERTED + "\n");

  const RunResult restore = runTessary(sb, {"-V", "-r"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_TRUE(containsText(restore.err, std::string("Restored original file: ") + NET + "\n")) << restore.err;
  EXPECT_TRUE(S_ISREG(sb.statOf(NET).st_mode));
  EXPECT_EQ(sb.readFile(NET), original);
  EXPECT_FALSE(sb.exists(NET_DIVERTED));
  EXPECT_EQ(diversionsOf(sb, NET), "");
  EXPECT_EQ(verify(sb, "samba-common-bin"), "0\n");
}

// A path that someone else diverts already, and a dpkg-divert that cannot be run: the command
// is left as it is, with a warning, and so is its diversion.
TEST_F(Diversion, CommandsThatCannotBeDivertedAreLeftAsTheyAre) {
  struct Case {
    const char* what;
    const char* prepare;  // shell commands run in the root first
    const char* warning;
    const char* diversions;  // dpkg-divert --list /usr/bin/net afterwards
  };
  const Case cases[] = {
      {"a local diversion to another name",
       "dpkg-divert --local --rename --divert /usr/bin/net.site --add /usr/bin/net && echo site > /usr/bin/net",
       "Warning: /usr/bin/net is not linked to /opt/zenthra/samba/bin/net: dpkg has a local diversion of /usr/bin/net "
       "to /usr/bin/net.site.",
       "local diversion of /usr/bin/net to /usr/bin/net.site\n"},
      {"a package's diversion",
       "dpkg-divert --package site-tools --rename --divert /usr/bin/net.site --add /usr/bin/net && "
       "echo site > /usr/bin/net",
       "Warning: /usr/bin/net is not linked to /opt/zenthra/samba/bin/net: dpkg has a diversion by site-tools of "
       "/usr/bin/net to /usr/bin/net.site.",
       "diversion of /usr/bin/net to /usr/bin/net.site by site-tools\n"},
      {"a dpkg-divert that others could have changed", "chmod g+w /usr/bin/dpkg-divert",
       "Warning: dpkg-divert failed for /usr/bin/net: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox fresh;
    StandInAgent agent(fresh);
    prepareJoinedHost(fresh, agent);
    ASSERT_EQ(fresh.shell(c.prepare).exitCode, 0);
    const std::string before = describePath(fresh, NET);
    const RunResult r = runTessary(fresh, {"-c"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(containsText(r.err, c.warning)) << r.err;
    EXPECT_EQ(describePath(fresh, NET), before);
    EXPECT_FALSE(fresh.exists(NET_DIVERTED));
    EXPECT_EQ(diversionsOf(fresh, NET), c.diversions);
    EXPECT_EQ(fresh.linkTarget("/usr/bin/smbclient"), "/opt/zenthra/samba/bin/smbclient");  // the others are linked
  }
}

}  // namespace

// A diversion whose link cannot be made is taken back: the package's command stays where it
// is, and dpkg keeps installing it there.
TEST_F(Diversion, ALinkThatCannotBeMadeLeavesNoDiversion) {
  Sandbox sb;
  StandInAgent agent(sb);
  prepareJoinedHost(sb, agent);
  layPackage(sb, "samba-common-bin");
  ASSERT_EQ(sb.shell("cd /opt/zenthra/samba/bin && rm smbclient smbpasswd nmblookup wbinfo && "
                     "mount --bind /usr/bin /usr/bin && mount -o remount,ro,bind /usr/bin")
                .exitCode,
            0);
  const std::string before = describePath(sb, NET);
  const RunResult r = runTessary(sb, {"-V", "-c"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "Diverting /usr/bin/net of samba-common-bin to /usr/bin/net.pre_tessary\n")) << r.err;
  EXPECT_TRUE(containsText(r.err, "Make symlink /usr/bin/net failed: Read-only file system\n")) << r.err;
  EXPECT_EQ(describePath(sb, NET), before);
  EXPECT_EQ(diversionsOf(sb, NET), "");
  EXPECT_EQ(verify(sb, "samba-common-bin"), "0\n");
}
