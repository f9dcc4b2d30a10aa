// Backups of system files that are symbolic links (RHEL 7's system-auth -> system-auth-ac,
// RHEL 8's links into /etc/authselect, SUSE's common-auth -> common-auth-pc): the backup is a
// link with the same target, and restore puts the link back, run inside throwaway roots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

RunResult drive(const Sandbox& sandbox, std::vector<std::string> args) {
  args.insert(args.begin(), "verbose=1");
  return runOperationDriver(sandbox, args);
}

// The target text of the link at path inside the root; "" when it is not a link.
std::string linkText(const Sandbox& sandbox, const std::string& path) {
  char target[8192];
  const ssize_t n = ::readlink((sandbox.root() + path).c_str(), target, sizeof target);
  return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Every entry below the paths with its type, mode, owner and link target, one a line.
std::string listing(const Sandbox& sandbox, const std::string& paths) {
  const RunResult r = sandbox.shell("find " + paths + " -printf '%p %y %m %U:%G %l\\n' | sort");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

const std::string SYSTEM_AUTH =
    "auth        required      pam_env.so\n"
    "auth        sufficient    pam_unix.so nullok try_first_pass\n"
    "auth        sufficient    pam_winbind.so use_first_pass\n"
    "auth        required      pam_deny.so\n";
const std::string NSSWITCH = "passwd: files winbind\ngroup: files winbind\nhosts: files dns\n";

TEST(BackupLinks, LinkedPamFilesAndNameServiceSwitchComeBackAsTheSameLinks) {
  Sandbox sandbox;
  // RHEL 7: a relative link to a PAM file beside it. RHEL 8: absolute links into /etc/authselect,
  // one of them owned by someone else.
  sandbox.writeFile("/etc/pam.d/system-auth-ac", SYSTEM_AUTH, 0644);
  sandbox.makeSymlink("system-auth-ac", "/etc/pam.d/system-auth");
  sandbox.writeFile("/etc/authselect/password-auth", SYSTEM_AUTH, 0640);
  sandbox.makeSymlink("/etc/authselect/password-auth", "/etc/pam.d/password-auth");
  ASSERT_EQ(sandbox.run({"/bin/chown", "-h", "1234:5678", "/etc/pam.d/password-auth"}).exitCode, 0);
  sandbox.writeFile("/etc/authselect/nsswitch.conf", NSSWITCH, 0644);
  sandbox.remove("/etc/nsswitch.conf");
  sandbox.makeSymlink("/etc/authselect/nsswitch.conf", "/etc/nsswitch.conf");
  const std::string TREE = "/etc/pam.d /etc/authselect /etc/nsswitch.conf";
  ASSERT_EQ(sandbox
                .shell("mkdir /root/before && cp -a /etc/pam.d /etc/authselect /etc/nsswitch.conf /root/before/ && "
                       "cp -a /etc/authselect /root/authselect.edit")
                .exitCode,
            0);
  const std::string before = listing(sandbox, TREE);

  for (const char* operation : {"disableWinbindPAM", "disableWinbindNSS"}) {
    const RunResult r = drive(sandbox, {operation});
    ASSERT_EQ(r.exitCode, 0) << operation << "\n" << r.err;
  }

  struct Linked {
    const char* path;
    const char* target;  // the link's text
    uid_t owner;
  };
  const Linked linked[] = {
      {"/etc/pam.d/system-auth", "system-auth-ac", 0},
      {"/etc/pam.d/password-auth", "/etc/authselect/password-auth", 1234},
      {"/etc/nsswitch.conf", "/etc/authselect/nsswitch.conf", 0},
  };
  for (const Linked& l : linked) {
    const std::string backup = std::string(l.path) + ".pre_tessary";
    const struct stat saved = sandbox.statOf(backup);
    EXPECT_TRUE(S_ISLNK(saved.st_mode)) << backup;
    EXPECT_EQ(linkText(sandbox, backup), l.target) << backup;
    EXPECT_EQ(saved.st_uid, l.owner) << backup;
    // The edit replaced the link by a regular file with the edited text.
    EXPECT_TRUE(S_ISREG(sandbox.statOf(l.path).st_mode)) << l.path;
    EXPECT_FALSE(containsText(sandbox.readFile(l.path).value_or(""), "\nauth        sufficient    pam_winbind"))
        << l.path;
  }
  EXPECT_FALSE(containsText(sandbox.readFile("/etc/nsswitch.conf").value_or(""), "\npasswd: files winbind"));
  // What the links point at outside /etc/pam.d is untouched; system-auth-ac, a PAM file of its
  // own, was edited and backed up as the regular file it is.
  EXPECT_EQ(sandbox.shell("diff -r --no-dereference /root/authselect.edit /etc/authselect").exitCode, 0);
  EXPECT_TRUE(S_ISREG(sandbox.statOf("/etc/pam.d/system-auth-ac.pre_tessary").st_mode));
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/system-auth-ac.pre_tessary"), SYSTEM_AUTH);

  layAgentComponents(sandbox);
  const RunResult restore = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  for (const Linked& l : linked)
    EXPECT_TRUE(containsText(restore.err, std::string("Restored original file: ") + l.path + "\n")) << restore.err;
  EXPECT_EQ(sandbox
                .shell("diff -r --no-dereference /root/before/pam.d /etc/pam.d && "
                       "diff -r --no-dereference /root/before/authselect /etc/authselect && "
                       "diff --no-dereference /root/before/nsswitch.conf /etc/nsswitch.conf")
                .exitCode,
            0);
  EXPECT_EQ(listing(sandbox, TREE), before);
  EXPECT_EQ(sandbox.shell("ls -a /etc | grep -c '^nsswitch\\.conf\\.'").out, "0\n");
}

// Links of every kind, each backed up and restored on its own.
TEST(BackupLinks, EveryKindOfLinkIsKeptAsItsText) {
  Sandbox sandbox;
  sandbox.makeDir("/etc/sample");
  sandbox.writeFile("/etc/sample/file", "content\n", 0600);
  const std::string longTarget = "/srv/" + std::string(300, 'a') + "/" + std::string(200, 'b');
  const std::vector<std::string> targets = {"file", "/etc/sample/file", "../sample/./file", "/nowhere",
                                            ".",    longTarget};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    sandbox.remove("/etc/sample/link");
    sandbox.remove("/etc/sample/link.pre_tessary");
    sandbox.makeSymlink(target, "/etc/sample/link");
    ASSERT_EQ(sandbox.run({"/bin/chown", "-h", "4321:8765", "/etc/sample/link"}).exitCode, 0);
    const RunResult backup = drive(sandbox, {"makeBackup", "/etc/sample/link", "copy", "fixed"});
    ASSERT_EQ(backup.exitCode, 0) << backup.err;
    EXPECT_EQ(linkText(sandbox, "/etc/sample/link.pre_tessary"), target);
    EXPECT_EQ(sandbox.statOf("/etc/sample/link.pre_tessary").st_gid, 8765U);

    sandbox.remove("/etc/sample/link");
    sandbox.writeFile("/etc/sample/link", "edited\n", 0644);
    const RunResult restore = drive(sandbox, {"restoreBackup", "/etc/sample/link"});
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    const struct stat restored = sandbox.statOf("/etc/sample/link");
    EXPECT_TRUE(S_ISLNK(restored.st_mode));
    EXPECT_EQ(restored.st_uid, 4321U);
    EXPECT_EQ(linkText(sandbox, "/etc/sample/link"), target);
    EXPECT_FALSE(sandbox.exists("/etc/sample/link.pre_tessary"));
    EXPECT_EQ(sandbox.readFile("/etc/sample/file"), "content\n");
    EXPECT_EQ(modeOf(sandbox, "/etc/sample/file"), 0600U);
  }
  EXPECT_EQ(sandbox.shell("ls -a /etc/sample").out, ".\n..\nfile\nlink\n");
}

// A run killed right after it made the temporary link: no backup yet, and the next run removes
// the leftover and makes the backup.
TEST(BackupLinks, KilledBackupLeavesNoBackupAndTheNextRunCleansUp) {
  const std::string run =
      std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=") +
      TESSARY_KILL_AT + " KILL_TRACE=/tmp/trace ";
  const auto lay = [](Sandbox& sandbox) {
    sandbox.writeFile("/etc/authselect/nsswitch.conf", NSSWITCH, 0644);
    sandbox.remove("/etc/nsswitch.conf");
    sandbox.makeSymlink("/etc/authselect/nsswitch.conf", "/etc/nsswitch.conf");
  };
  std::size_t made = 0;
  {
    Sandbox sandbox;
    lay(sandbox);
    ASSERT_EQ(sandbox.shell(run + TESSARY_OPERATION_DRIVER + " disableWinbindNSS").exitCode, 0);
    const std::vector<std::string> trace = lines(sandbox.readFile("/tmp/trace").value_or(""));
    while (made < trace.size() && !containsText(trace[made], " symlink /etc/nsswitch.conf.pre_tessary.lnk-")) ++made;
    ASSERT_LT(made, trace.size()) << "no temporary link was made";
  }
  Sandbox sandbox;
  lay(sandbox);
  const RunResult killed = sandbox.shell(run + "KILL_AT=" + std::to_string(made + 1) + " " + TESSARY_OPERATION_DRIVER +
                                         " disableWinbindNSS");
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(sandbox.shell("ls /etc | grep -c '^nsswitch\\.conf\\.pre_tessary\\.lnk-'").out, "1\n");
  EXPECT_FALSE(sandbox.exists("/etc/nsswitch.conf.pre_tessary"));
  EXPECT_EQ(linkText(sandbox, "/etc/nsswitch.conf"), "/etc/authselect/nsswitch.conf");

  const RunResult again = drive(sandbox, {"disableWinbindNSS"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(sandbox.shell("ls /etc | grep '^nsswitch\\.conf'").out, "nsswitch.conf\nnsswitch.conf.pre_tessary\n");
  EXPECT_EQ(linkText(sandbox, "/etc/nsswitch.conf.pre_tessary"), "/etc/authselect/nsswitch.conf");
  EXPECT_EQ(sandbox.readFile("/etc/authselect/nsswitch.conf"), NSSWITCH);
}

// An access control list granting uid 1000 read access, in the kernel's xattr form.
std::string readAclFor1000() {
  std::string acl;
  auto u32 = [&acl](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    u32(static_cast<std::uint32_t>(tag) | static_cast<std::uint32_t>(perm) << 16);
    u32(id);
  };
  u32(2);                       // version
  entry(0x01, 6, 0xffffffffu);  // owner rw
  entry(0x02, 4, 1000);         // user 1000 r
  entry(0x04, 4, 0xffffffffu);  // group r
  entry(0x10, 4, 0xffffffffu);  // mask r
  entry(0x20, 0, 0xffffffffu);  // others nothing
  return acl;
}

std::string attribute(const Sandbox& sandbox, const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = ::lgetxattr((sandbox.root() + path).c_str(), name, value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// Extended attributes (a user attribute, an access control list) survive the edit, the backup
// and the restore of nsswitch.conf and of a PAM file.
TEST(BackupLinks, EditsBackupsAndRestoreKeepExtendedAttributes) {
  Sandbox sandbox;
  const std::string acl = readAclFor1000();
  const std::string files[] = {"/etc/nsswitch.conf", "/etc/pam.d/login"};
  sandbox.writeFile(files[0], "passwd: files winbind\ngroup: files winbind\n", 0640);
  sandbox.writeFile(files[1],
                    "auth required pam_unix.so\nsession optional pam_winbind.so\nsession required pam_unix.so\n", 0640);
  for (const std::string& path : files) {
    const std::string real = sandbox.root() + path;
    ASSERT_EQ(::lsetxattr(real.c_str(), "user.origin", "kept", 4, 0), 0) << path;
    ASSERT_EQ(::lsetxattr(real.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << path;
  }
  ASSERT_EQ(drive(sandbox, {"disableWinbindNSS"}).exitCode, 0);
  ASSERT_EQ(drive(sandbox, {"disableWinbindPAM"}).exitCode, 0);
  for (const std::string& path : files)
    for (const std::string& at : {path, path + ".pre_tessary"}) {
      EXPECT_EQ(attribute(sandbox, at, "user.origin"), "kept") << at;
      EXPECT_EQ(attribute(sandbox, at, "system.posix_acl_access"), acl) << at;
      EXPECT_EQ(sandbox.statOf(at).st_mode & 07777, 0640u) << at;
    }
  EXPECT_EQ(sandbox.run({"/bin/cat", files[0]}, 1000).exitCode, 0);  // the list still grants uid 1000

  ASSERT_EQ(drive(sandbox, {"smbConfPath=/etc/samba/smb.conf", "restoreBackups"}).exitCode, 0);
  for (const std::string& path : files) {
    EXPECT_EQ(attribute(sandbox, path, "user.origin"), "kept") << path;
    EXPECT_EQ(attribute(sandbox, path, "system.posix_acl_access"), acl) << path;
  }
}

}  // namespace
