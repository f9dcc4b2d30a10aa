// System files that are symbolic links (RHEL 7's system-auth -> system-auth-ac, RHEL 8's links
// into /etc/authselect, SUSE's common-auth -> common-auth-pc): the file a link leads to is edited
// and the link stays; the backup is a copy of what that file held, and restore puts it back
// there. A link that leads nowhere a file is edited is backed up as a link with the same text.
// Run inside throwaway roots.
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

TEST(BackupLinks, LinkedPamFilesAndNameServiceSwitchAreEditedThroughTheirLinksAndComeBackExactly) {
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
  ASSERT_EQ(
      sandbox.shell("mkdir /root/before && cp -a /etc/pam.d /etc/authselect /etc/nsswitch.conf /root/before/").exitCode,
      0);
  const std::string before = listing(sandbox, TREE);

  std::string said;
  for (const char* operation : {"disableWinbindPAM", "disableWinbindNSS"}) {
    const RunResult r = drive(sandbox, {operation});
    ASSERT_EQ(r.exitCode, 0) << operation << "\n" << r.err;
    said += r.err;
  }

  struct Linked {
    const char* path;
    const char* text;    // the link's text
    const char* target;  // the file it leads to, edited
    uid_t owner;
    mode_t mode;  // of the target
  };
  const Linked linked[] = {
      {"/etc/pam.d/system-auth", "system-auth-ac", "/etc/pam.d/system-auth-ac", 0, 0644},
      {"/etc/pam.d/password-auth", "/etc/authselect/password-auth", "/etc/authselect/password-auth", 1234, 0640},
      {"/etc/nsswitch.conf", "/etc/authselect/nsswitch.conf", "/etc/authselect/nsswitch.conf", 0, 0644},
  };
  for (const Linked& l : linked) {
    // The link stays as it was; the file it leads to holds the edit, with its mode.
    EXPECT_EQ(linkText(sandbox, l.path), l.text) << l.path;
    EXPECT_EQ(sandbox.statOf(l.path).st_uid, l.owner) << l.path;
    EXPECT_EQ(modeOf(sandbox, l.target), l.mode) << l.target;
    EXPECT_FALSE(containsText(sandbox.readFile(l.target).value_or(""), "\nauth        sufficient    pam_winbind"))
        << l.target;
    EXPECT_FALSE(containsText(sandbox.readFile(l.target).value_or(""), "\npasswd: files winbind")) << l.target;
  }
  // The backups beside the links are copies of what the files held.
  for (const char* backup : {"/etc/pam.d/password-auth.pre_tessary", "/etc/nsswitch.conf.pre_tessary"}) {
    EXPECT_TRUE(S_ISREG(sandbox.statOf(backup).st_mode)) << backup;
    EXPECT_EQ(sandbox.readFile(backup),
              std::string(backup).find("nsswitch") != std::string::npos ? NSSWITCH : SYSTEM_AUTH);
  }
  // authselect writes its files anew: the run says how to keep winbind out.
  EXPECT_TRUE(containsText(said,
                           "Warning: /etc/pam.d/password-auth is managed by authselect (a link to "
                           "/etc/authselect/password-auth)"))
      << said;

  layAgentComponents(sandbox);
  const RunResult restore = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(sandbox
                .shell("diff -r --no-dereference /root/before/pam.d /etc/pam.d && "
                       "diff -r --no-dereference /root/before/authselect /etc/authselect && "
                       "diff --no-dereference /root/before/nsswitch.conf /etc/nsswitch.conf")
                .exitCode,
            0);
  EXPECT_EQ(listing(sandbox, TREE), before);
  EXPECT_EQ(sandbox.shell("ls -a /etc | grep -c '^nsswitch\\.conf\\.'").out, "0\n");
}

// A link that another user could have led elsewhere is not followed for an edit: the file is
// left as it was, named with the reason.
TEST(BackupLinks, ALinkThroughADirectoryOfAnotherUsersIsNotFollowed) {
  Sandbox sandbox;
  sandbox.makeDir("/srv/alice", 0755);
  ASSERT_EQ(sandbox.run({"/bin/chown", "1000:1000", "/srv/alice"}).exitCode, 0);
  sandbox.writeFile("/srv/alice/pam-file", SYSTEM_AUTH, 0644);
  sandbox.makeSymlink("/srv/alice/pam-file", "/etc/pam.d/system-auth");
  const RunResult r = drive(sandbox, {"disableWinbindPAM"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err,
                           "Warning: /etc/pam.d/system-auth is left as it was: Refusing to edit "
                           "/etc/pam.d/system-auth through its link: /srv/alice belongs to uid 1000"))
      << r.err;
  EXPECT_EQ(sandbox.readFile("/srv/alice/pam-file"), SYSTEM_AUTH);
  EXPECT_EQ(linkText(sandbox, "/etc/pam.d/system-auth"), "/srv/alice/pam-file");
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/system-auth.pre_tessary"));
}

// Links of every kind, each backed up and restored on its own: one that leads to a file is
// backed up as a copy of it, which restore puts back into that file; any other as its text.
TEST(BackupLinks, EveryKindOfLinkIsKeptAsItsTextOrItsFilesContent) {
  Sandbox sandbox;
  sandbox.makeDir("/etc/sample");
  sandbox.writeFile("/etc/sample/file", "content\n", 0600);
  const std::string longTarget = "/srv/" + std::string(300, 'a') + "/" + std::string(200, 'b');
  struct LinkCase {
    std::string target;
    bool toFile;
  };
  const std::vector<LinkCase> cases = {
      {"file", true}, {"/etc/sample/file", true}, {"../sample/./file", true}, {"/nowhere", false},
      {".", false},   {longTarget, false}};
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.target);
    sandbox.remove("/etc/sample/link");
    sandbox.remove("/etc/sample/link.pre_tessary");
    sandbox.makeSymlink(c.target, "/etc/sample/link");
    ASSERT_EQ(sandbox.run({"/bin/chown", "-h", "4321:8765", "/etc/sample/link"}).exitCode, 0);
    const RunResult backup = drive(sandbox, {"makeBackup", "/etc/sample/link", "copy", "fixed"});
    ASSERT_EQ(backup.exitCode, 0) << backup.err;
    if (c.toFile) {
      EXPECT_TRUE(S_ISREG(sandbox.statOf("/etc/sample/link.pre_tessary").st_mode));
      EXPECT_EQ(sandbox.readFile("/etc/sample/link.pre_tessary"), "content\n");
      EXPECT_EQ(modeOf(sandbox, "/etc/sample/link.pre_tessary"), 0600U);
      // An edit through the link, then restore: the file's content comes back, the link stays.
      sandbox.writeFile("/etc/sample/file", "edited\n", 0600);
      const RunResult restore = drive(sandbox, {"restoreEditedFile", "/etc/sample/link"});
      ASSERT_EQ(restore.exitCode, 0) << restore.err;
    } else {
      EXPECT_EQ(linkText(sandbox, "/etc/sample/link.pre_tessary"), c.target);
      EXPECT_EQ(sandbox.statOf("/etc/sample/link.pre_tessary").st_gid, 8765U);
      sandbox.remove("/etc/sample/link");
      sandbox.writeFile("/etc/sample/link", "edited\n", 0644);
      const RunResult restore = drive(sandbox, {"restoreEditedFile", "/etc/sample/link"});
      ASSERT_EQ(restore.exitCode, 0) << restore.err;
    }
    const struct stat restored = sandbox.statOf("/etc/sample/link");
    EXPECT_TRUE(S_ISLNK(restored.st_mode));
    EXPECT_EQ(restored.st_uid, 4321U);
    EXPECT_EQ(linkText(sandbox, "/etc/sample/link"), c.target);
    EXPECT_FALSE(sandbox.exists("/etc/sample/link.pre_tessary"));
    EXPECT_EQ(sandbox.readFile("/etc/sample/file"), "content\n");
    EXPECT_EQ(modeOf(sandbox, "/etc/sample/file"), 0600U);
  }
  EXPECT_EQ(sandbox.shell("ls -a /etc/sample").out, ".\n..\nfile\nlink\n");
}

// A backup killed right after it made the temporary link: no backup yet, and the next backup
// removes the leftover and makes it.
TEST(BackupLinks, KilledBackupLeavesNoBackupAndTheNextRunCleansUp) {
  const std::string run =
      std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=") +
      TESSARY_KILL_AT + " KILL_TRACE=/tmp/trace ";
  const std::string backUp = std::string(TESSARY_OPERATION_DRIVER) + " makeBackup /etc/sample/link copy fixed";
  const auto lay = [](Sandbox& sandbox) { sandbox.makeSymlink("/nowhere", "/etc/sample/link"); };
  std::size_t made = 0;
  {
    Sandbox sandbox;
    lay(sandbox);
    ASSERT_EQ(sandbox.shell(run + backUp).exitCode, 0);
    const std::vector<std::string> trace = lines(sandbox.readFile("/tmp/trace").value_or(""));
    while (made < trace.size() && !containsText(trace[made], " symlink /etc/sample/link.pre_tessary.lnk-")) ++made;
    ASSERT_LT(made, trace.size()) << "no temporary link was made";
  }
  Sandbox sandbox;
  lay(sandbox);
  const RunResult killed = sandbox.shell(run + "KILL_AT=" + std::to_string(made + 1) + " " + backUp);
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(sandbox.shell("ls /etc/sample | grep -c '^link\\.pre_tessary\\.lnk-'").out, "1\n");
  EXPECT_FALSE(sandbox.exists("/etc/sample/link.pre_tessary"));
  EXPECT_EQ(linkText(sandbox, "/etc/sample/link"), "/nowhere");

  const RunResult again = drive(sandbox, {"makeBackup", "/etc/sample/link", "copy", "fixed"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(sandbox.shell("ls /etc/sample").out, "link\nlink.pre_tessary\n");
  EXPECT_EQ(linkText(sandbox, "/etc/sample/link.pre_tessary"), "/nowhere");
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

// smb.conf and the agent's configuration linked into a configuration-management tree: a
// configure run edits the files the links lead to and leaves the links; restore gives those
// files back exactly. A run killed after it rewrote them is put back by the next run, there too.
TEST(BackupLinks, LinkedSmbConfAndAgentConfigurationAreEditedThroughTheirLinks) {
  const std::string smbConf = "/opt/zenthra/samba/lib/smb.conf";
  const std::string agentConfig = "/etc/quorix/quorix.conf";
  const auto lay = [&](Sandbox& sandbox, StandInAgent& agent) {
    prepareWinbindHost(sandbox, agent);
    sandbox.makeDir("/srv/cm", 0755);
    for (const auto& [path, kept] : {std::pair<std::string, std::string>{smbConf, "/srv/cm/smb.conf"},
                                     std::pair<std::string, std::string>{agentConfig, "/srv/cm/quorix.conf"}}) {
      ASSERT_EQ(sandbox.shell("mv " + path + " " + kept + " && chmod 0640 " + kept + " && chgrp 27 " + kept).exitCode,
                0);
      sandbox.makeSymlink(kept, path);
    }
  };
  const std::string TREE = "/srv/cm /opt/zenthra/samba/lib/smb.conf /etc/quorix/quorix.conf";
  {
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    lay(sandbox, agent);
    const std::string before = listing(sandbox, TREE);
    const std::string smbBefore = sandbox.readFile("/srv/cm/smb.conf").value_or("");
    const RunResult configure = runTessary(sandbox, {"-c"});
    ASSERT_EQ(configure.exitCode, 0) << configure.err;
    EXPECT_EQ(linkText(sandbox, smbConf), "/srv/cm/smb.conf");
    EXPECT_EQ(linkText(sandbox, agentConfig), "/srv/cm/quorix.conf");
    EXPECT_NE(sandbox.readFile("/srv/cm/smb.conf"), smbBefore);
    EXPECT_TRUE(containsText(sandbox.readFile("/srv/cm/quorix.conf").value_or(""), "samba.base.path"));
    for (const char* kept : {"/srv/cm/smb.conf", "/srv/cm/quorix.conf"}) {
      EXPECT_EQ(modeOf(sandbox, kept), 0640U) << kept;
      EXPECT_EQ(sandbox.statOf(kept).st_gid, 27U) << kept;
    }
    // Samba reads the merged file through the link.
    const RunResult testparm = sandbox.run({Sandbox::peer("testparm"), "-s", "--parameter-name=security", smbConf});
    EXPECT_EQ(testparm.out, "ADS\n") << testparm.err;

    const RunResult restore = runTessary(sandbox, {"-r"});
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(listing(sandbox, TREE), before);
    EXPECT_EQ(sandbox.readFile("/srv/cm/smb.conf"), smbBefore);
  }
  {
    // Killed right after the merged smb.conf took its place at the link's end.
    const std::string preload =
        std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=") +
        TESSARY_KILL_AT + " KILL_TRACE=/tmp/trace ";
    std::size_t renamed = 0;
    {
      Sandbox reference;
      StandInAgent referenceAgent(reference);
      lay(reference, referenceAgent);
      ASSERT_EQ(reference.shell(preload + TESSARY_BINARY + " -c").exitCode, 0);
      const std::vector<std::string> trace = lines(reference.readFile("/tmp/trace").value_or(""));
      while (renamed < trace.size() && !containsText(trace[renamed], " rename /srv/cm/smb.conf")) ++renamed;
      ASSERT_LT(renamed, trace.size()) << "the merged smb.conf was not renamed into place at the link's end";
    }
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    lay(sandbox, agent);
    const std::string original = sandbox.readFile("/srv/cm/smb.conf").value_or("");
    const std::string before = listing(sandbox, TREE) + original;
    const RunResult killed =
        sandbox.shell(preload + "KILL_AT=" + std::to_string(renamed + 1) + " " + TESSARY_BINARY + " -c");
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    ASSERT_NE(sandbox.readFile("/srv/cm/smb.conf").value_or(""), original) << "the killed run had not merged smb.conf";
    const RunResult next = runTessary(sandbox, {"-i"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(containsText(next.err, "A configure run did not finish")) << next.err;
    EXPECT_FALSE(containsText(next.err, "which a configure run does not change")) << next.err;
    EXPECT_EQ(listing(sandbox, TREE) + sandbox.readFile("/srv/cm/smb.conf").value_or(""), before);
  }
}

}  // namespace
