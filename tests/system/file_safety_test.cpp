// Backups, restore and the rewrites of the name-service switch and the agent configuration,
// run against the real paths inside throwaway roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

RunResult drive(const Sandbox& sandbox, std::vector<std::string> args) {
  args.insert(args.begin(), "verbose=1");
  return runOperationDriver(sandbox, args);
}

const std::string NSSWITCH =
    "# /etc/nsswitch.conf\n"
    "passwd:         files winbind\n"
    "group:          files winbind\n"
    "shadow:         files\n"
    "hosts:          files dns\n";

TEST(Backups, FirstBackupStaysAndKeepsModeAndOwner) {
  Sandbox sandbox;
  sandbox.writeFile("/etc/secret.conf", "original\n", 0600);
  ASSERT_EQ(sandbox.run({"/bin/chown", "1234:5678", "/etc/secret.conf"}).exitCode, 0);
  const RunResult first = drive(sandbox, {"makeBackup", "/etc/secret.conf", "copy", "fixed"});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "Existing file '/etc/secret.conf' is backed up as '/etc/secret.conf.pre_tessary'\n");
  EXPECT_EQ(sandbox.readFile("/etc/secret.conf.pre_tessary"), "original\n");
  const struct stat backup = sandbox.statOf("/etc/secret.conf.pre_tessary");
  EXPECT_EQ(backup.st_mode & 07777, 0600U);
  EXPECT_EQ(backup.st_uid, 1234U);
  EXPECT_EQ(backup.st_gid, 5678U);

  sandbox.writeFile("/etc/secret.conf", "changed\n", 0600);
  EXPECT_EQ(drive(sandbox, {"makeBackup", "/etc/secret.conf", "copy", "fixed"}).exitCode, 0);
  EXPECT_EQ(sandbox.readFile("/etc/secret.conf.pre_tessary"), "original\n");

  // Nothing to back up: the message all the same, and no file.
  const RunResult missing = drive(sandbox, {"makeBackup", "/etc/none.conf", "copy", "fixed"});
  EXPECT_EQ(missing.err, "Existing file '/etc/none.conf' is backed up as '/etc/none.conf.pre_tessary'\n");
  EXPECT_FALSE(sandbox.exists("/etc/none.conf.pre_tessary"));

  // A rename backup leaves nothing under the old name.
  sandbox.writeFile("/usr/sbin/smbd", "#!/bin/sh\n", 0755);
  EXPECT_EQ(drive(sandbox, {"makeBackup", "/usr/sbin/smbd", "rename", "fixed"}).exitCode, 0);
  EXPECT_FALSE(sandbox.exists("/usr/sbin/smbd"));
  EXPECT_EQ(modeOf(sandbox, "/usr/sbin/smbd.pre_tessary"), 0755U);
}

TEST(Backups, TimeStampedCopiesOncePerMinute) {
  Sandbox sandbox;
  sandbox.writeFile("/srv/smb.conf", "[global]\n", 0640);
  const RunResult stamp = drive(sandbox, {"timeString"});
  ASSERT_EQ(stamp.out.size(), 17U) << stamp.out;  // YYYY-MM-DD-HH-MM and the line end
  RunResult first = drive(sandbox, {"makeBackup", "/srv/smb.conf", "copy", "timestamped"});
  sandbox.writeFile("/srv/smb.conf", "[changed]\n", 0640);
  RunResult second = drive(sandbox, {"makeBackup", "/srv/smb.conf", "copy", "timestamped"});
  const std::string name = first.err.substr(first.err.find("as '") + 4);
  ASSERT_EQ(name.compare(0, 14, "/srv/smb.conf-"), 0) << first.err;
  if (first.err != second.err) GTEST_SKIP() << "the minute changed between the two backups";
  EXPECT_EQ(sandbox.readFile(name.substr(0, name.size() - 2)), "[global]\n");
  EXPECT_EQ(modeOf(sandbox, name.substr(0, name.size() - 2)), 0640U);
}

TEST(Backups, FailedCopyNeverHarmsTheDestination) {
  Sandbox sandbox;
  sandbox.writeFile("/srv/copy", "earlier good copy\n", 0644);
  sandbox.makeDir("/srv/not-a-file");
  const char* const sources[] = {"/srv/missing", "/srv/not-a-file"};
  for (const char* source : sources) {
    const RunResult r = drive(sandbox, {"copyFile", source, "/srv/copy"});
    EXPECT_EQ(r.exitCode, 178) << source;
    EXPECT_EQ(r.err.rfind(std::string("Backup of ") + source + " to /srv/copy failed: ", 0), 0U) << r.err;
    EXPECT_EQ(sandbox.readFile("/srv/copy"), "earlier good copy\n") << source;
  }
  const RunResult listing = sandbox.shell("ls /srv");
  EXPECT_EQ(listing.out, "copy\nnot-a-file\n");  // no temporary file left behind
}

TEST(FilePrimitives, RenameDeleteAndDirectoriesReportTheirFailures) {
  Sandbox sandbox;
  const RunResult rename = drive(sandbox, {"renameFile", "/srv/missing", "/srv/other"});
  EXPECT_EQ(rename.exitCode, 174);
  EXPECT_EQ(rename.err, "Rename '/srv/missing' to '/srv/other' failed: No such file or directory\n");
  const RunResult remove = drive(sandbox, {"deleteFile", "/srv/missing"});
  EXPECT_EQ(remove.exitCode, 175);
  EXPECT_EQ(remove.err, "Delete file /srv/missing failed: No such file or directory\n");
  EXPECT_EQ(drive(sandbox, {"makeDirPath", "/a/b/c/file"}).exitCode, 0);
  EXPECT_EQ(modeOf(sandbox, "/a/b/c"), 0755U);
  EXPECT_FALSE(sandbox.exists("/a/b/c/file"));
}

TEST(NameServiceSwitch, WinbindRemovedAndLookupsStillWork) {
  Sandbox sandbox;
  sandbox.writeFile("/etc/nsswitch.conf", NSSWITCH, 0600);
  const RunResult r = drive(sandbox, {"disableWinbindNSS"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "Removing Winbind settings (if any) from /etc/nsswitch.conf.\n"
            "Existing file '/etc/nsswitch.conf' is backed up as '/etc/nsswitch.conf.pre_tessary'\n"
            "Removed Winbind settings from /etc/nsswitch.conf.\n");
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"),
            "# /etc/nsswitch.conf\n"
            "#~~ passwd:         files winbind\n"
            "passwd:         files \n"
            "#~~ group:          files winbind\n"
            "group:          files \n"
            "shadow:         files\n"
            "hosts:          files dns\n");
  // The edited file keeps the mode of the file it replaces: never more readable than before.
  EXPECT_EQ(modeOf(sandbox, "/etc/nsswitch.conf"), 0600U);
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf.pre_tessary"), NSSWITCH);
  EXPECT_EQ(modeOf(sandbox, "/etc/nsswitch.conf.pre_tessary"), 0600U);
  EXPECT_FALSE(sandbox.exists("/etc/nsswitch.conf.new"));
  EXPECT_EQ(sandbox.run({"/usr/bin/getent", "passwd", "root"}).out.rfind("root:x:0:0:", 0), 0U);

  // A file with nothing to change gets no backup.
  {
    Sandbox clean;
    clean.writeFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    const RunResult unchanged = drive(clean, {"disableWinbindNSS"});
    EXPECT_EQ(unchanged.exitCode, 0) << unchanged.err;
    EXPECT_FALSE(clean.exists("/etc/nsswitch.conf.pre_tessary"));
  }
  // A run killed before its rename left its temporary file: a run with nothing to change removes it.
  sandbox.writeFile("/etc/nsswitch.conf.new", "half a file\n", 0644);
  const RunResult again = drive(sandbox, {"disableWinbindNSS"});
  EXPECT_TRUE(containsText(again.err, "No Winbind settings found in /etc/nsswitch.conf.\n")) << again.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf.pre_tessary"), NSSWITCH);
  EXPECT_FALSE(sandbox.exists("/etc/nsswitch.conf.new"));
}

TEST(NameServiceSwitch, MissingFileIsReportedAndTheRunGoesOn) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.shell("rm -f /etc/nsswitch.conf").exitCode, 0);
  const RunResult r = drive(sandbox, {"disableWinbindNSS"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "Removing Winbind settings (if any) from /etc/nsswitch.conf.\n"
            "Attempt to remove Winbind settings from /etc/nsswitch.conf failed.\n"
            "Reason: No such file or directory\n");
}

// Odd contents are edited line by line and every byte outside the edited word survives.
TEST(NameServiceSwitch, OddContentsSurviveByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string longLine(1 << 20, 'x');
  const Case cases[] = {
      {"no final newline", "passwd: files winbind", "#~~ passwd: files winbind\npasswd: files \n"},
      {"crlf", "passwd: files winbind\r\nhosts: files\r\n",
       "#~~ passwd: files winbind\r\npasswd: files \nhosts: files\r\n"},
      {"long line", "# " + longLine + "\npasswd: winbind files\n",
       "# " + longLine + "\n#~~ passwd: winbind files\npasswd: files\n"},
      {"nul bytes", std::string("a\0b\n", 4) + "passwd: files winbind\n",
       std::string("a\0b\n", 4) + "#~~ passwd: files winbind\npasswd: files \n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    sandbox.writeFile("/etc/nsswitch.conf", c.before, 0644);
    const RunResult r = drive(sandbox, {"disableWinbindNSS"});
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"), c.after) << c.name;
  }
}

TEST(NameServiceSwitch, UnusableFilesAndFileSystemsLeaveTheOldFile) {
  {
    Sandbox sandbox;
    ASSERT_EQ(sandbox.shell("rm -f /etc/nsswitch.conf && mkdir /etc/nsswitch.conf").exitCode, 0);
    const RunResult directory = drive(sandbox, {"disableWinbindNSS"});
    // Read before anything else: no backup is made of a file that is not changed.
    EXPECT_EQ(directory.exitCode, 177) << directory.err;
    EXPECT_TRUE(containsText(directory.err,
                             "Remove Winbind settings from /etc/nsswitch.conf failed: Cannot read file "
                             "/etc/nsswitch.conf: Is a directory\n"))
        << directory.err;
  }
  {
    Sandbox sandbox;
    ASSERT_EQ(sandbox.shell("rm -f /etc/nsswitch.conf && ln -s /nowhere /etc/nsswitch.conf").exitCode, 0);
    const RunResult dangling = drive(sandbox, {"disableWinbindNSS"});
    EXPECT_EQ(dangling.exitCode, 0);
    EXPECT_TRUE(containsText(dangling.err, "Reason: No such file or directory")) << dangling.err;
  }
  // A full and then a read-only file system under /etc, with the backup already made.
  Sandbox sandbox;
  sandbox.writeFile("/etc/nsswitch.conf", NSSWITCH, 0644);
  sandbox.writeFile("/etc/nsswitch.conf.pre_tessary", NSSWITCH, 0644);
  ASSERT_EQ(sandbox
                .shell("cp -a /etc /run/etc-copy && mount -t tmpfs -o size=64m tmpfs /etc && "
                       "cp -a /run/etc-copy/. /etc/ && rm -rf /run/etc-copy && "
                       "(dd if=/dev/zero of=/etc/filler bs=64k 2>/dev/null; true)")
                .exitCode,
            0);
  const RunResult full = drive(sandbox, {"disableWinbindNSS"});
  EXPECT_EQ(full.exitCode, 177) << full.err;
  EXPECT_TRUE(containsText(full.err, "Remove Winbind settings from /etc/nsswitch.conf failed: ")) << full.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"), NSSWITCH);
  EXPECT_FALSE(sandbox.exists("/etc/nsswitch.conf.new"));

  ASSERT_EQ(sandbox.shell("rm /etc/filler && mount -o remount,ro /etc").exitCode, 0);
  const RunResult readOnly = drive(sandbox, {"disableWinbindNSS"});
  EXPECT_EQ(readOnly.exitCode, 177) << readOnly.err;
  EXPECT_TRUE(containsText(readOnly.err, "Read-only file system")) << readOnly.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"), NSSWITCH);
}

TEST(AgentConfiguration, BasePathRecordedAndTheFileReplacedWhole) {
  Sandbox sandbox;
  const std::string before = "log.level: 2\nsamba.version: 3.0.25\nsamba.base.path: /old\n";
  sandbox.writeFile("/etc/quorix/quorix.conf", before, 0600);
  const RunResult r = drive(sandbox, {"basePath=/opt/zenthra/samba", "updateZenthraConf"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "Existing file '/etc/quorix/quorix.conf' is backed up as '/etc/quorix/quorix.conf.pre_tessary'\n"
            "Updated Zenthra Configuration File...\n"
            "Samba Base Path = /opt/zenthra/samba\n");
  EXPECT_EQ(sandbox.readFile("/etc/quorix/quorix.conf"),
            "log.level: 2\n# The following specifies our supported Samba base path.\n"
            "samba.base.path: /opt/zenthra/samba\n");
  EXPECT_EQ(modeOf(sandbox, "/etc/quorix/quorix.conf"), 0600U);  // kept, as for every edited file
  EXPECT_EQ(sandbox.readFile("/etc/quorix/quorix.conf.pre_tessary"), before);
  EXPECT_EQ(modeOf(sandbox, "/etc/quorix/quorix.conf.pre_tessary"), 0600U);
  EXPECT_FALSE(sandbox.exists("/etc/quorix/quorix.conf.new"));

  // Recorded already: nothing written, and no backup of a file the run leaves as it is.
  sandbox.remove("/etc/quorix/quorix.conf.pre_tessary");
  const RunResult again = drive(sandbox, {"basePath=/opt/zenthra/samba", "updateZenthraConf"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err, "Samba Base Path = /opt/zenthra/samba\n");
  EXPECT_FALSE(sandbox.exists("/etc/quorix/quorix.conf.pre_tessary"));
  sandbox.writeFile("/etc/quorix/quorix.conf.pre_tessary", before, 0600);

  // A read-only file system under the configuration: the old file stays and the run says why.
  ASSERT_EQ(sandbox
                .shell("cp -a /etc/quorix /run/quorix-copy && mount -t tmpfs tmpfs /etc/quorix && "
                       "cp -a /run/quorix-copy/. /etc/quorix/ && mount -o remount,ro /etc/quorix")
                .exitCode,
            0);
  const std::string updated = *sandbox.readFile("/etc/quorix/quorix.conf");
  const RunResult readOnly = drive(sandbox, {"basePath=/srv/other", "updateZenthraConf"});
  EXPECT_EQ(readOnly.exitCode, 169) << readOnly.err;
  EXPECT_TRUE(containsText(readOnly.err,
                           "Update Zenthra configuration file /etc/quorix/quorix.conf failed: Cannot "
                           "create /etc/quorix/quorix.conf.new: Read-only file system\n"))
      << readOnly.err;
  EXPECT_EQ(sandbox.readFile("/etc/quorix/quorix.conf"), updated);
  ASSERT_EQ(sandbox.shell("umount /etc/quorix").exitCode, 0);

  ASSERT_EQ(sandbox.shell("rm /etc/quorix/quorix.conf").exitCode, 0);
  const RunResult missing = drive(sandbox, {"basePath=/opt/zenthra/samba", "updateZenthraConf"});
  EXPECT_EQ(missing.exitCode, 175);
  EXPECT_TRUE(containsText(missing.err, "Delete file /etc/quorix/quorix.conf failed: No such file or directory\n"))
      << missing.err;
  EXPECT_FALSE(sandbox.exists("/etc/quorix/quorix.conf.new"));
}

TEST(Restore, PutsBackEveryEditedFileByteForByteWithItsMode) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent, "log.level: 1\n");
  ASSERT_EQ(sandbox.run({"/bin/chmod", "0600", "/etc/quorix/quorix.conf"}).exitCode, 0);
  sandbox.writeFile("/etc/nsswitch.conf", NSSWITCH, 0644);
  const std::string commonAuth =
      "auth\t[success=2 default=ignore]\tpam_unix.so nullok\n"
      "auth\t[success=1 default=ignore]\tpam_winbind.so krb5_auth try_first_pass\n"
      "auth\trequisite\t\t\tpam_deny.so\n"
      "auth\trequired\t\t\tpam_permit.so\n";
  sandbox.writeFile("/etc/pam.d/common-auth", commonAuth, 0640);
  const std::string smbConf = "[global]\n workgroup = OLD\n[data]\n path = /srv/data\n";
  sandbox.writeFile("/opt/zenthra/samba/lib/smb.conf", smbConf, 0644);
  const std::string quorixConf = *sandbox.readFile("/etc/quorix/quorix.conf");

  for (const char* operation : {"disableWinbindNSS", "disableWinbindPAM", "modifySmbConf", "updateZenthraConf"}) {
    const RunResult r = drive(sandbox, {"basePath=/opt/zenthra/samba", "smbConfPath=/opt/zenthra/samba/lib/smb.conf",
                                        "realm=EXAMPLE.COM", "ntlmDomain=EXAMPLE", "shortHostName=FILESRV", operation});
    ASSERT_EQ(r.exitCode, 0) << operation << "\n" << r.err;
  }
  ASSERT_NE(sandbox.readFile("/etc/nsswitch.conf"), NSSWITCH);
  ASSERT_NE(sandbox.readFile("/etc/pam.d/common-auth"), commonAuth);

  const RunResult restore = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_TRUE(containsText(restore.err,
                           "Restored original file: /etc/nsswitch.conf\n"
                           "Restored original file: /opt/zenthra/samba/lib/smb.conf (from /opt/zenthra/samba/lib/"
                           "smb.conf-"))
      << restore.err;
  // smb.conf comes back from the earliest copy the merge made of it.
  EXPECT_EQ(sandbox.readFile("/opt/zenthra/samba/lib/smb.conf"), smbConf);
  EXPECT_TRUE(containsText(restore.err, "Restored original file: /etc/quorix/quorix.conf\n")) << restore.err;
  EXPECT_TRUE(containsText(restore.err, "Restored 4 files.\n")) << restore.err;
  EXPECT_TRUE(containsText(restore.err, "Restored original file: /etc/pam.d/common-auth\n")) << restore.err;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"), NSSWITCH);
  EXPECT_EQ(modeOf(sandbox, "/etc/nsswitch.conf"), 0644U);
  EXPECT_EQ(sandbox.readFile("/etc/quorix/quorix.conf"), quorixConf);
  EXPECT_EQ(modeOf(sandbox, "/etc/quorix/quorix.conf"), 0600U);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/common-auth"), commonAuth);
  EXPECT_EQ(modeOf(sandbox, "/etc/pam.d/common-auth"), 0640U);
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/common-auth.pre_tessary"));

  // A second restore finds nothing left to put back.
  const RunResult again = runTessary(sandbox, {"-V", "-r"});
  EXPECT_TRUE(containsText(again.err, "No backup file exists for: /etc/nsswitch.conf\n")) << again.err;
}

TEST(Restore, PamConfOnlyWithoutPamDirectoryAndUnreadableBackupsReported) {
  Sandbox sandbox;
  layAgentComponents(sandbox);
  sandbox.writeFile("/etc/pam.conf", "new\n");
  sandbox.writeFile("/etc/pam.conf.pre_tessary", "old\n");
  const RunResult withDirectory = runTessary(sandbox, {"-V", "-r"});
  EXPECT_FALSE(containsText(withDirectory.err, "/etc/pam.conf")) << withDirectory.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.conf"), "new\n");

  ASSERT_EQ(sandbox.shell("rm -rf /etc/pam.d").exitCode, 0);
  const RunResult withoutDirectory = runTessary(sandbox, {"-V", "-r"});
  EXPECT_TRUE(containsText(withoutDirectory.err, "Restored original file: /etc/pam.conf\n")) << withoutDirectory.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.conf"), "old\n");

  // A backup that cannot even be looked for (a symbolic link loop on the way) is reported.
  sandbox.writeFile("/opt/zenthra/samba/sbin/smbd",
                    "#!/bin/sh\n[ \"$1\" = -V ] && echo 'Version 3.0.28a'\n"
                    "[ \"$1\" = -b ] && printf 'Paths:\\n   CONFIGFILE: /srv/loop/smb.conf\\n'\nexit 0\n",
                    0755);
  sandbox.makeSymlink("/srv/loop", "/srv/loop");
  const RunResult loop = runTessary(sandbox, {"-V", "-r"});
  EXPECT_EQ(loop.exitCode, 186) << loop.err;  // nothing else was left to put back
  EXPECT_TRUE(containsText(loop.err, "Nothing to restore: no backup made by tessary was found\n")) << loop.err;
  EXPECT_TRUE(containsText(loop.err,
                           "Unable to restore backup file for: /srv/loop/smb.conf\n"
                           "Please restore manually if it exists: /srv/loop/smb.conf.pre_tessary\n"))
      << loop.err;

  const RunResult nonRoot = runTessary(sandbox, {"-r"}, 65534);
  EXPECT_EQ(nonRoot.exitCode, 9);
}

}  // namespace
