// smb.conf creation and merge run through the operation driver in throwaway roots: the files
// left on disk, the messages and the exit codes, and Samba's own testparm as the judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/generated_smb_conf.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

// 100 MB of address space for the run; the sanitizers' shadow memory alone needs more, so a
// sanitizer build is held to the time limit only.
#if defined(__SANITIZE_ADDRESS__)
const char* const MEMORY_LIMIT = "";
#else
const char* const MEMORY_LIMIT = "ulimit -v 102400 && ";
#endif

using namespace tessary_test;
using namespace std::string_literals;

const std::string LIB_DIR = "/opt/zenthra/samba/lib";
const std::string CONF = LIB_DIR + "/smb.conf";
const std::string MERGED = CONF + "-ZENTHRA";

// The block and shares the generator writes for the values driverArgs gives.
const GeneratedSmbConf GENERATED = generatedSmbConf();
const std::string GENERATED_BLOCK = GENERATED.block;
const std::string HOMES_SHARE = GENERATED.homesShare;
const std::string TEST_SHARE = GENERATED.testShare;

const std::string CREATED = GENERATED_BLOCK + HOMES_SHARE + TEST_SHARE;

// The note that heads each global section of the administrator's kept settings.
const std::string KEPT_NOTE = "#  Kept from the earlier configuration: the generated [global] section below wins.\n";

const std::string SHARE_CREATED = "A test share directory for Samba has been created as: /samba-test\n";

// An administrator's file: notes and a share before [global], shares after it, an old test share.
const std::string ADMIN_CONF =
    "# Samba config of filesrv\n"
    "[printers]\n"
    "   path = /var/spool/samba\n"
    "[global]\n"
    "   workgroup = OLDDOMAIN\n"
    "   security = user\n"
    "\n"
    "[homes]\n"
    "   read only = no\n"
    "; browseable = yes\n"
    "\n"
    "[samba-test]\n"
    "   path = /samba-test\n"
    "   public = yes\n"
    "\n"
    "[data]\n"
    "   path = /srv/data\n"
    "   valid users = @staff\n";

// Every section but the global one and the old test share, where it stood.
const std::string ADMIN_KEPT =
    "[printers]\n"
    "   path = /var/spool/samba\n"
    "[homes]\n"
    "   read only = no\n"
    "; browseable = yes\n"
    "\n"
    "[data]\n"
    "   path = /srv/data\n"
    "   valid users = @staff\n";

std::vector<std::string> driverArgs(const std::string& operation, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {TESSARY_OPERATION_DRIVER, "verbose=1",
                                   "realm=EXAMPLE.COM",      "ntlmDomain=EXAMPLE",
                                   "shortHostName=FILESRV",  "velapiLibraryPath=/usr/share/quorix/lib/libvelapi.so",
                                   "smbConfPath=" + CONF};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(operation);
  return args;
}

RunResult runOperation(const Sandbox& sandbox, const std::string& operation, const std::vector<std::string>& extra = {},
                       uid_t uid = 0) {
  return sandbox.run(driverArgs(operation, extra), uid);
}

// The same run under a file-creation mask that would hide every group and other bit.
RunResult runOperationUnderTightUmask(const Sandbox& sandbox, const std::string& operation) {
  std::string command = "umask 077 && exec";
  for (const std::string& arg : driverArgs(operation, {})) command += " '" + arg + "'";
  return sandbox.shell(command);
}

std::set<std::string> entriesOf(const Sandbox& sandbox, const std::string& dir) {
  std::istringstream listing(sandbox.shell("ls -A '" + dir + "'").out);
  std::set<std::string> entries;
  for (std::string entry; std::getline(listing, entry);) entries.insert(entry);
  return entries;
}

// The one time-stamped backup in the library directory; empty when there is none or several.
std::string backupName(const Sandbox& sandbox) {
  // smb.conf-YYYY-MM-DD-HH-MM
  const auto stamped = [](const std::string& name) {
    const std::string shape = "smb.conf-dddd-dd-dd-dd-dd";
    if (name.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    return true;
  };
  std::vector<std::string> found;
  for (const std::string& entry : entriesOf(sandbox, LIB_DIR))
    if (stamped(entry)) found.push_back(entry);
  return found.size() == 1 ? LIB_DIR + "/" + found[0] : "";
}

// testparm's verdict: a parse failure prints "Error loading services"; the exit code is not
// the judge, since the Samba 3 parameters of the generated block make it exit 1 by themselves.
bool testparmAccepts(const Sandbox& sandbox, const std::string& path, std::string& output) {
  const RunResult r = sandbox.run({Sandbox::peer("testparm"), "-s", path});
  output = r.err + r.out;
  return r.exitCode != 127 && !containsText(r.err, "Error loading services") && containsText(r.out, "[global]");
}

TEST(SmbConf, MissingFileIsCreatedInFullAndMergesBackToItself) {
  Sandbox sandbox;
  const RunResult created = runOperationUnderTightUmask(sandbox, "modifySmbConf");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.err, CONF + " was not found - creating it...\n" + SHARE_CREATED);
  EXPECT_EQ(sandbox.readFile(CONF).value_or("<missing>"), CREATED);
  EXPECT_TRUE(S_ISREG(sandbox.statOf(CONF).st_mode));
  EXPECT_EQ(modeOf(sandbox, CONF), 0644u);
  EXPECT_TRUE(S_ISDIR(sandbox.statOf("/samba-test").st_mode));
  EXPECT_EQ(modeOf(sandbox, "/samba-test"), 0777u);
  EXPECT_EQ(entriesOf(sandbox, LIB_DIR), std::set<std::string>{"smb.conf"});

  // Merged back to itself: the file is what the merge makes of it, so it stays as it is (the
  // same file, no time-stamped copy).
  const ino_t inode = sandbox.statOf(CONF).st_ino;
  const RunResult merged = runOperation(sandbox, "modifySmbConf");
  ASSERT_EQ(merged.exitCode, 0) << merged.err;
  EXPECT_EQ(sandbox.readFile(CONF).value_or("<missing>"), CREATED);
  EXPECT_EQ(modeOf(sandbox, CONF), 0644u);
  EXPECT_EQ(sandbox.statOf(CONF).st_ino, inode);
  EXPECT_EQ(backupName(sandbox), "");
  EXPECT_EQ(merged.err, SHARE_CREATED + CONF + " is up to date.\n");
  EXPECT_EQ(entriesOf(sandbox, LIB_DIR), std::set<std::string>{"smb.conf"});
}

// The administrator's global settings that the generated block does not set stay before it, an
// include among them, and the run names them.
TEST(SmbConf, MergeKeepsTheGlobalSettingsTheGeneratedBlockLeavesAndSaysSo) {
  Sandbox sandbox;
  sandbox.writeFile(CONF,
                    "[global]\n   security = user\n   include = /etc/samba/shares.conf\n   Create  Mask = 0660\n"
                    "[data]\n   include = /etc/samba/data.conf\n");
  const RunResult r = runOperation(sandbox, "modifySmbConf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err,
                           "Kept the global settings of the existing SMB.CONF that the generated ones leave as they "
                           "were: include, Create Mask\n"))
      << r.err;
  EXPECT_EQ(sandbox.readFile(CONF).value_or(""),
            "[global]\n" + KEPT_NOTE + "   include = /etc/samba/shares.conf\n   Create  Mask = 0660\n" +
                GENERATED_BLOCK + "[data]\n   include = /etc/samba/data.conf\n" + TEST_SHARE);
}

TEST(SmbConf, MergeKeepsTheAdministratorsSharesAndBacksUpTheOriginal) {
  Sandbox sandbox;
  sandbox.writeFile(CONF, ADMIN_CONF, 0640);
  const RunResult r = runOperationUnderTightUmask(sandbox, "modifySmbConf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile(CONF).value_or("<missing>"), GENERATED_BLOCK + ADMIN_KEPT + TEST_SHARE);
  // The merged file keeps the mode of the file it replaces: no more readable than before.
  EXPECT_EQ(modeOf(sandbox, CONF), 0640u);
  EXPECT_FALSE(sandbox.exists(MERGED));
  const std::string backup = backupName(sandbox);
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(sandbox.readFile(backup).value_or("<missing>"), ADMIN_CONF);
  EXPECT_EQ(modeOf(sandbox, backup), 0640u);
  EXPECT_TRUE(containsText(r.err, "Using newly created " + CONF + "\n")) << r.err;
}

// Samba's reading of one global parameter of the file at path.
std::string testparmValue(const Sandbox& sandbox, const std::string& path, const std::string& parameter) {
  const RunResult r = sandbox.run({Sandbox::peer("testparm"), "-s", "--parameter-name=" + parameter, path});
  std::string value = r.out;
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

// The merge never leaves the server less strict than the administrator made it: a stricter
// signing stays, in the generated block, and the run names it; where the interop needs the
// generated value, it wins with a warning that names both values. A second run finds the file
// as it should be.
TEST(SmbConf, AStricterSettingStaysAndAnInteropSettingWinsWithAWarning) {
  struct Case {
    const char* what;
    std::string existing;
    std::string parameter;  // as testparm names it
    std::string before;     // testparm's value in the administrator's file
    std::string after;      // and in the merged one
    std::string line;       // the generated block's line for it in the merged file
    std::string message;    // in standard error of both runs, or only the first for a warning
  };
  const std::string keptStricter =
      "Kept the global settings of the existing SMB.CONF that are stricter than the "
      "generated ones: ";
  const Case cases[] = {
      {"mandatory signing", "[global]\n   server signing = mandatory\n[data]\n   path = /srv/data\n", "server signing",
       "required", "required", "    server signing = mandatory\n", keptStricter + "server signing = mandatory\n"},
      {"required signing with a setting the block leaves",
       "[global]\n   Server Signing = required\n   create mask = 0660\n[data]\n   path = /srv/data\n", "server signing",
       "required", "required", "    server signing = required\n",
       "Kept the global settings of the existing SMB.CONF that the generated ones leave as they were: create mask; "
       "and those stricter than the generated ones: server signing = required\n"},
      {"user security", "[global]\n   security = user\n[data]\n   path = /srv/data\n", "security", "USER", "ADS",
       "    security = ADS\n",
       "Warning: the existing SMB.CONF's security = user is replaced by security = ADS, which the interop needs.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    sandbox.writeFile(CONF, c.existing);
    EXPECT_EQ(testparmValue(sandbox, CONF, c.parameter), c.before);
    const RunResult r = runOperation(sandbox, "modifySmbConf");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(containsText(r.err, c.message)) << r.err;
    const std::string merged = sandbox.readFile(CONF).value_or("");
    EXPECT_EQ(testparmValue(sandbox, CONF, c.parameter), c.after) << merged;
    // The generated block as it is, comments and all, but for the one line.
    std::string block = GENERATED_BLOCK;
    const std::size_t at = block.find("    " + c.parameter + " = ");
    ASSERT_NE(at, std::string::npos);
    block.replace(at, block.find('\n', at) + 1 - at, c.line);
    EXPECT_TRUE(containsText(merged, block + "[data]\n   path = /srv/data\n" + TEST_SHARE)) << merged;

    const RunResult again = runOperation(sandbox, "modifySmbConf");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(sandbox.readFile(CONF).value_or(""), merged);
    EXPECT_TRUE(containsText(again.err, CONF + " is up to date.\n")) << again.err;
    EXPECT_FALSE(containsText(again.err, "Warning")) << again.err;
    if (!containsText(c.message, "Warning")) {
      EXPECT_TRUE(containsText(again.err, c.message)) << again.err;
    }
  }
}

TEST(SmbConf, ExistingFlagLeavesTheFileAndPutsTheMergeBesideIt) {
  Sandbox sandbox;
  sandbox.writeFile(CONF, ADMIN_CONF, 0600);
  const RunResult r = runOperation(sandbox, "modifySmbConf", {"existing=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The merged file replaces the administrator's security and workgroup, which the interop needs.
  EXPECT_EQ(r.err, SHARE_CREATED +
                       "Warning: the existing SMB.CONF's security = user is replaced by security = ADS, which the "
                       "interop needs.\n"
                       "Warning: the existing SMB.CONF's workgroup = OLDDOMAIN is replaced by workgroup = EXAMPLE, "
                       "which the interop needs.\n"
                       "Using existing " +
                       CONF + "\n");
  EXPECT_EQ(sandbox.readFile(CONF).value_or("<missing>"), ADMIN_CONF);
  EXPECT_EQ(modeOf(sandbox, CONF), 0600u);
  EXPECT_EQ(sandbox.readFile(MERGED).value_or("<missing>"), GENERATED_BLOCK + ADMIN_KEPT + TEST_SHARE);
  EXPECT_EQ(modeOf(sandbox, MERGED), 0600u);
  EXPECT_EQ(entriesOf(sandbox, LIB_DIR), (std::set<std::string>{"smb.conf", "smb.conf-ZENTHRA"}));

  // Without a file to keep, the flag changes nothing: the file is created in full.
  sandbox.shell("rm " + CONF + " " + MERGED);
  const RunResult fresh = runOperation(sandbox, "modifySmbConf", {"existing=1"});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_EQ(sandbox.readFile(CONF).value_or("<missing>"), CREATED);
  EXPECT_EQ(entriesOf(sandbox, LIB_DIR), std::set<std::string>{"smb.conf"});
}

TEST(SmbConf, TestShareOnlyOnAWorldWritableDirectory) {
  struct Case {
    const char* what;
    std::string prepare;  // shell script run in the sandbox first
    std::string messages;
    std::string content;
    mode_t mode;  // of /samba-test afterwards, type and permission bits, as lstat sees them
  };
  const std::string skipped = "skipping samba-test share configuration\n";
  const Case cases[] = {
      {"a 0755 directory is opened up", "mkdir -m 0755 /samba-test", SHARE_CREATED, CREATED, S_IFDIR | 0777},
      {"a regular file keeps its mode and gets no share", "echo x > /samba-test && chmod 0600 /samba-test",
       "samba-test is not a directory\n" + skipped, GENERATED_BLOCK + HOMES_SHARE, S_IFREG | 0600},
      {"a dangling link stays a link", "ln -s /nowhere /samba-test", "samba-test is not a directory\n" + skipped,
       GENERATED_BLOCK + HOMES_SHARE, S_IFLNK | 0777},
      {"a link to a private directory leaves the directory private",
       "mkdir -m 0700 /srv/secret && ln -s /srv/secret /samba-test", "samba-test is not a directory\n" + skipped,
       GENERATED_BLOCK + HOMES_SHARE, S_IFLNK | 0777},
      {"a directory on a read-only mount keeps its 0755",
       "mkdir -m 0755 /samba-test && mount --bind /samba-test /samba-test && mount -o remount,ro,bind /samba-test",
       "samba-test has unexpected permissions\n" + skipped, GENERATED_BLOCK + HOMES_SHARE, S_IFDIR | 0755},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const RunResult prepared = sandbox.shell(c.prepare);
    ASSERT_EQ(prepared.exitCode, 0) << c.what << ": " << prepared.err;
    const RunResult r = runOperation(sandbox, "makeSmbConf");
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, CONF + " was not found - creating it...\n" + c.messages) << c.what;
    EXPECT_EQ(sandbox.readFile(CONF).value_or("<missing>"), c.content) << c.what;
    EXPECT_EQ(sandbox.statOf("/samba-test").st_mode & (S_IFMT | 07777), c.mode) << c.what;
    if (sandbox.exists("/srv/secret")) {
      EXPECT_EQ(modeOf(sandbox, "/srv/secret"), 0700u) << c.what;
    }
  }
}

TEST(SmbConf, SambasTestparmAcceptsTheCreatedAndTheMergedFile) {
  Sandbox sandbox;
  std::string output;
  // The judge itself: a file that does not parse is refused.
  sandbox.writeFile("/tmp/broken.conf", "[global]\n[broken\n   read only = maybe\n");
  ASSERT_FALSE(testparmAccepts(sandbox, "/tmp/broken.conf", output)) << output;

  const RunResult created = runOperation(sandbox, "makeSmbConf");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_TRUE(testparmAccepts(sandbox, CONF, output)) << output;
  EXPECT_TRUE(containsText(output, "[samba-test]")) << output;

  sandbox.writeFile(CONF, ADMIN_CONF);
  const RunResult merged = runOperation(sandbox, "modifySmbConf");
  ASSERT_EQ(merged.exitCode, 0) << merged.err;
  EXPECT_TRUE(testparmAccepts(sandbox, CONF, output)) << output;
  EXPECT_TRUE(containsText(output, "[data]")) << output;
  EXPECT_TRUE(containsText(output, "[samba-test]")) << output;
}

// Readable files of any shape merge like any other; their backup holds them byte for byte.
TEST(SmbConf, UnusualButReadableFilesMerge) {
  struct Case {
    const char* what;
    std::string existing;
    std::string kept;
  };
  const std::string longValue(1 << 20, 'x');
  const Case cases[] = {
      {"NUL bytes", "[global]\n   workgroup = \0\n[data]\n   comment = a\0b\n"s, "[data]\n   comment = a\0b\n"s},
      {"CRLF lines", "[global]\r\n   workgroup = 1\r\n[data]\r\n   path = /srv\r\n", "[data]\r\n   path = /srv\r\n"},
      {"no final newline", "[global]\n[data]\n   path = /srv", "[data]\n   path = /srv\n"},
      {"a 1 MB line", "[global]\n[data]\n   comment = " + longValue + "\n", "[data]\n   comment = " + longValue + "\n"},
      {"an empty file", "", ""},
  };
  Sandbox sandbox;
  for (const Case& c : cases) {
    sandbox.shell("rm -f " + LIB_DIR + "/*");
    sandbox.writeFile(CONF, c.existing);
    const RunResult r = runOperation(sandbox, "modifySmbConf");
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    EXPECT_TRUE(sandbox.readFile(CONF).value_or("<missing>") == GENERATED_BLOCK + c.kept + TEST_SHARE) << c.what;
    const std::string backup = backupName(sandbox);
    ASSERT_FALSE(backup.empty()) << c.what;
    EXPECT_TRUE(sandbox.readFile(backup).value_or("<missing>") == c.existing) << c.what;
    EXPECT_EQ(entriesOf(sandbox, LIB_DIR), (std::set<std::string>{"smb.conf", backup.substr(LIB_DIR.size() + 1)}))
        << c.what;
  }
}

// The state of the Samba tree, to compare before and after a failed run.
std::string snapshotOf(const Sandbox& sandbox) {
  return sandbox.shell("cd /opt/zenthra/samba && ls -lAR --time-style=+ . && find . -type f -exec md5sum {} + | sort")
      .out;
}

const std::string TMPFS = "mkdir -p " + LIB_DIR + " && mount -t tmpfs -o size=64k tmpfs " + LIB_DIR;
// Fills the tmpfs to the last page (after the files already there).
const std::string FILL = "{ dd if=/dev/zero of=" + LIB_DIR + "/fill bs=4k 2>/dev/null; true; }";

TEST(SmbConf, FailuresLeaveEverythingAsItWas) {
  struct Case {
    const char* what;
    std::string prepare;
    std::vector<std::string> fields;
    uid_t uid;
    int exitCode;
    std::string message;  // in the last line of standard error
    bool backedUp;        // the time-stamped backup was made before the failure
  };
  const std::string conf = "echo '[global]' > " + CONF + " && echo '[data]' >> " + CONF;
  const std::string mergeFailed = "Modify existing SMB.CONF failed: ";
  const Case cases[] = {
      {"smb.conf is a directory",
       "mkdir -p " + CONF,
       {},
       0,
       166,
       mergeFailed + "Cannot read file " + CONF + ": Is a directory\n",
       false},
      {"smb.conf is a dangling link",
       "mkdir -p " + LIB_DIR + " && ln -s /nowhere " + CONF,
       {},
       0,
       166,
       mergeFailed + CONF + " is a symbolic link to a missing file\n",
       false},
      {"the library directory is a file",
       "mkdir -p /opt/zenthra/samba && echo x > " + LIB_DIR,
       {},
       0,
       166,
       mergeFailed + "Cannot examine " + CONF + ": Not a directory\n",
       false},
      {"smb.conf cannot be read by the user",
       "mkdir -p " + LIB_DIR + " && chmod 0777 " + LIB_DIR + " && " + conf + " && chmod 0600 " + CONF,
       {},
       1000,
       166,
       mergeFailed + "Cannot open file " + CONF + ": Permission denied\n",
       false},
      {"the merged file's name is taken by a directory",
       "mkdir -p " + MERGED + " && " + conf,
       {},
       0,
       166,
       mergeFailed + "Cannot create " + MERGED + ": Is a directory\n",
       true},
      {"a full file system with -e",
       TMPFS + " && " + conf + " && " + FILL,
       {"existing=1"},
       0,
       166,
       mergeFailed + "Cannot write " + MERGED + ": No space left on device\n",
       false},
      {"a full file system after the backup",
       TMPFS + " && " + conf + " && head -c 4096 /dev/zero > " + LIB_DIR + "/pad && " + FILL + " && rm " + LIB_DIR +
           "/pad",
       {},
       0,
       166,
       mergeFailed + "Cannot write " + MERGED + ": No space left on device\n",
       true},
      {"a full file system without smb.conf",
       TMPFS + " && " + FILL,
       {},
       0,
       166,
       "Create SMB.CONF failed: Cannot write " + CONF + ".",
       false},
      {"a read-only file system with -e",
       TMPFS + " && " + conf + " && mount -o remount,ro " + LIB_DIR,
       {"existing=1"},
       0,
       166,
       mergeFailed + "Cannot create " + MERGED + ": Read-only file system\n",
       false},
      {"a read-only file system stops at the backup",
       TMPFS + " && " + conf + " && mount -o remount,ro " + LIB_DIR,
       {},
       0,
       178,
       "Read-only file system\n",
       false},
      {"a read-only file system without smb.conf",
       TMPFS + " && mount -o remount,ro " + LIB_DIR,
       {},
       0,
       166,
       "Create SMB.CONF failed: Cannot create temporary file " + CONF + ".tmp-XXXXXX: Read-only file system\n",
       false},
      {"smb.conf is a mount point and cannot be renamed over",
       "mkdir -p " + LIB_DIR + " && " + conf + " && echo '[global]' > /tmp/other && mount --bind /tmp/other " + CONF,
       {},
       0,
       174,
       "Rename '" + MERGED + "' to '" + CONF + "' failed: Device or resource busy\n",
       true},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const RunResult prepared = sandbox.shell(c.prepare);
    ASSERT_EQ(prepared.exitCode, 0) << c.what << ": " << prepared.err;
    const std::string before = snapshotOf(sandbox);
    const RunResult r = runOperation(sandbox, "modifySmbConf", c.fields, c.uid);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
    const std::string lastLine = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(containsText(lastLine, c.message)) << c.what << ": " << r.err;
    if (c.backedUp) {
      const std::string backup = backupName(sandbox);
      ASSERT_FALSE(backup.empty()) << c.what;
      EXPECT_EQ(sandbox.readFile(backup), sandbox.readFile(CONF)) << c.what;
      sandbox.shell("rm " + backup);
    }
    if (c.exitCode == 174) {
      // The merge was complete and stays beside the file it could not replace.
      EXPECT_EQ(sandbox.readFile(MERGED).value_or("<missing>"), GENERATED_BLOCK + TEST_SHARE) << c.what;
      sandbox.shell("rm " + MERGED);
    }
    const std::string after = snapshotOf(sandbox);
    EXPECT_EQ(after, before) << c.what << ": " << r.err;
  }
}

// testparm -v's sections of the file at path: every parameter of each, inherited ones too.
std::map<std::string, std::vector<std::string>> effectiveSections(const Sandbox& sandbox, const std::string& path) {
  const RunResult r = sandbox.run({Sandbox::peer("testparm"), "-s", "-v", path});
  EXPECT_FALSE(containsText(r.err, "Error loading services")) << r.err;
  std::map<std::string, std::vector<std::string>> sections;
  std::string current;
  for (const std::string& raw : lines(r.out)) {
    const std::size_t start = raw.find_first_not_of(" \t");
    if (start == std::string::npos || raw[start] == '#') continue;
    const std::string line = raw.substr(start);
    if (line[0] == '[') current = line;
    sections[current].push_back(line);
  }
  return sections;
}

// A host joined to the stand-in agent whose smb.conf is text, with the further files laid.
struct ConfiguredHost {
  ConfiguredHost(const std::string& text, const std::map<std::string, std::string>& files) : agent(sandbox) {
    prepareJoinedHost(sandbox, agent);
    sandbox.writeFile("/etc/krb5.conf", "[libdefaults]\n  default_realm = EXAMPLE.COM\n");
    sandbox.writeFile(CONF, text);
    for (const auto& [path, content] : files) sandbox.writeFile(path, content);
  }
  Sandbox sandbox;
  StandInAgent agent;
};

// An administrator's server: access rules (continued, with a comment in the value), share
// defaults and printing in [global], a Latin-1 file, a share from an included file.
TEST(SmbConf, AConfigureRunLeavesEveryShareAsSambaSawItAndTheGeneratedSettingsWin) {
  const std::string conf =
      "[global]\n   workgroup = example\n   realm = EXAMPLE.COM\n   netbios name = FILESRV\n   security = user\n"
      "   unix charset = ISO8859-1\n   hosts allow = 10.1. \\\n      192.168. # office \\\n      172.16.\n"
      "   hosts deny = ALL\n   create mask = 0660\n   directory mask = 02770\n   veto files = /.snapshot/\n"
      "   map archive = no\n   printing = cups\n   interfaces = 10.1.0.0/16\n   bind interfaces only = yes\n"
      "   include = /etc/samba/shares.conf\n"
      "[printers]\n   path = /var/spool/samba\n   printable = yes\n[print$]\n   path = /srv/drivers\n"
      "[donn\xE9"
      "es]\n   path = /srv/donn\xE9"
      "es\n   comment = Donn\xE9"
      "es \xE0 garder\n";
  ConfiguredHost host(conf, {{"/etc/samba/shares.conf", "[projects]\n   path = /srv/projects\n   read only = no\n"}});
  Sandbox& sandbox = host.sandbox;
  const auto before = effectiveSections(sandbox, CONF);
  ASSERT_EQ(before.count("[projects]"), 1U);

  const RunResult check = runTessary(sandbox, {"--check", "-V"});
  EXPECT_EQ(check.exitCode, 185) << check.err;
  const RunResult r = runTessary(sandbox, {"-V", "-c"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string kept =
      "Kept the global settings of the existing SMB.CONF that the generated ones leave as they were: unix charset, "
      "hosts allow, hosts deny, create mask, directory mask, veto files, map archive, printing, interfaces, bind "
      "interfaces only, include\n";
  EXPECT_TRUE(containsText(r.err, kept)) << r.err;
  EXPECT_TRUE(containsText(check.err, kept)) << check.err;
  // The preview's diff is GNU diff's of the file before and after: the kept settings stand in it
  // as they stand in the file.
  const std::string merged = sandbox.readFile(CONF).value_or("");
  EXPECT_TRUE(containsText(merged, "   hosts allow = 10.1. \\\n      192.168. # office \\\n      172.16.\n")) << merged;
  const std::string backup = backupName(sandbox);
  ASSERT_FALSE(backup.empty());
  const RunResult gnu = sandbox.run({"/usr/bin/diff", "-u", "--label", CONF, "--label", CONF, backup, CONF});
  const std::size_t diff = check.out.find("--- " + CONF + "\n");
  ASSERT_NE(diff, std::string::npos) << check.out;
  EXPECT_EQ(check.out.substr(diff, gnu.out.size()), gnu.out);
  EXPECT_TRUE(containsText(gnu.out, "\n    unix charset = ISO8859-1\n    hosts allow = 10.1. \\\n")) << gnu.out;
  const auto after = effectiveSections(sandbox, CONF);
  for (const auto& [section, settings] : before)
    if (section != "[global]" && !section.empty()) {
      EXPECT_EQ(after.at(section), settings) << section;
    }
  const std::vector<std::string>& global = after.at("[global]");
  const auto has = [&global](const std::string& line) {
    return std::find(global.begin(), global.end(), line) != global.end();
  };
  for (const char* line : {"security = ADS", "workgroup = EXAMPLE", "server string = Samba-QRX",
                           "hosts allow = 10.1. 192.168. # office 172.16.", "create mask = 0660",
                           "unix charset = ISO8859-1", "printing = cups", "bind interfaces only = Yes"})
    EXPECT_TRUE(has(line)) << line;
}

// The fault as an administrator met it: tessary -c on a server that required signing, set in an
// included file, left it offering signing only.
TEST(SmbConf, AConfigureRunKeepsRequiredSigningFromAnInclude) {
  ConfiguredHost host(
      "[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.COM\n   netbios name = FILESRV\n   security = user\n"
      "   include = /etc/samba/hardening.conf\n[data]\n   path = /srv/data\n",
      {{"/etc/samba/hardening.conf", "   server signing = mandatory\n"}});
  Sandbox& sandbox = host.sandbox;
  ASSERT_EQ(testparmValue(sandbox, CONF, "server signing"), "required");
  const RunResult r = runTessary(sandbox, {"-V", "-c"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(testparmValue(sandbox, CONF, "server signing"), "required") << *sandbox.readFile(CONF);
  EXPECT_EQ(testparmValue(sandbox, CONF, "security"), "ADS");
  EXPECT_TRUE(containsText(r.err,
                           "Kept the global settings of the existing SMB.CONF that the generated ones leave as they "
                           "were: include; and those stricter than the generated ones: server signing = mandatory\n"))
      << r.err;
  EXPECT_TRUE(containsText(
      r.err,
      "Warning: the existing SMB.CONF's security = user is replaced by security = ADS, which the interop needs.\n"))
      << r.err;
  // The included file is read, never written.
  EXPECT_EQ(sandbox.readFile("/etc/samba/hardening.conf").value_or(""), "   server signing = mandatory\n");
}

// Where Samba 3.0 keeps its databases, with its host's variables, quotes taken off, and the file
// that config file names loaded instead: -E reads the idmap database there, and after -c Samba's
// net reads the SID records through the configuration that -c wrote.
TEST(SmbConf, VariablesQuotesAndConfigFileLeadToSambasDatabases) {
  struct Case {
    const char* what;
    std::string conf;
    std::map<std::string, std::string> files;
    std::string lockDir;
    std::string privateDir;
    std::string merged;  // the file the merge writes
    std::string share;   // a share that Samba reads in it, through an include or as written
  };
  const std::string names = "[global]\n workgroup = EXAMPLE\n realm = EXAMPLE.COM\n netbios name = filesrv\n";
  const Case cases[] = {
      {"%L in lock directory, private dir and an include",
       names + " include = /etc/samba/smb.conf.%L\n",
       {{"/etc/samba/smb.conf.FILESRV",
         "[global]\n lock directory = /var/lib/locks/%L\n private dir = /var/lib/priv/%h\n[hostshare]\n path = "
         "/srv\n"}},
       "/var/lib/locks/FILESRV",
       "/var/lib/priv/filesrv",
       CONF,
       "[hostshare]"},
      {"quoted paths",
       names + " lock directory = \"/var/lib/hx locks\"\n private dir = \"/var/lib/hx private\"\n",
       {},
       "/var/lib/hx locks",
       "/var/lib/hx private",
       CONF,
       "[samba-test]"},
      {"config file",
       names + " config file = /etc/samba/real.conf\n lock directory = /var/lib/stub-locks\n",
       {{"/etc/samba/real.conf", names + " lock directory = /var/lib/real-locks\n private dir = "
                                         "/var/lib/real-private\n[realshare]\n path = /srv\n"}},
       "/var/lib/real-locks",
       "/var/lib/real-private",
       "/etc/samba/real.conf",
       "[realshare]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfiguredHost host(c.conf, c.files);
    Sandbox& sandbox = host.sandbox;
    writeIdmapDatabase(sandbox, c.lockDir + "/winbindd_idmap.tdb", {{"UID 1000", sampleSid(1104)}});
    ASSERT_EQ(sandbox.shell("mkdir -p /home/EXAMPLE/jdoe && chown 1000 /home/EXAMPLE/jdoe").exitCode, 0);
    const RunResult exported = runTessary(sandbox, {"-E"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_TRUE(containsText(sandbox.readFile("/var/quorix/samba/passwd").value_or(""), "jdoe:x:1000:")) << c.what;

    const std::string untouched = c.merged == CONF ? "" : *sandbox.readFile(CONF);
    const RunResult r = runTessary(sandbox, {"-c"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(sandbox.exists(c.privateDir + "/secrets.tdb"));
    if (!untouched.empty()) {
      EXPECT_EQ(sandbox.readFile(CONF), untouched);
    }
    const std::string merged = sandbox.readFile(c.merged).value_or("");
    EXPECT_TRUE(containsText(merged, "# This file was generated by Zenthra Tessary Utility\n")) << merged;
    EXPECT_EQ(effectiveSections(sandbox, c.merged).count(c.share), 1U) << merged;
    const RunResult sid = sandbox.shell(Sandbox::peer("net") + " -s '" + c.merged + "' getdomainsid 2>&1");
    EXPECT_TRUE(containsText(sid.out, "SID for domain EXAMPLE is: S-1-5-21-1004336348-1177238915-682003330\n"))
        << sid.out << merged;
  }
}

// Samba refuses a configuration whose includes go round, and so does every run, before any change.
TEST(SmbConf, AnIncludeLoopEndsTheRunWith166AndChangesNothing) {
  const std::string big(5 << 20, '#');
  struct Case {
    const char* what;
    std::string conf;
    std::map<std::string, std::string> files;
    std::string message;
  };
  const Case cases[] = {
      {"through another file",
       "[global]\n workgroup = EXAMPLE\n include = /etc/samba/a.conf\n",
       {{"/etc/samba/a.conf", "[data]\n include = " + CONF + "\n"}},
       "Samba cannot load " + CONF + ": it includes itself: " + CONF + " includes /etc/samba/a.conf includes " + CONF},
      {"5 MB including itself under another name, in 100 MB of memory",
       "[global]\n include = " + LIB_DIR + "/./smb.conf\n" + big,
       {},
       "Samba cannot load " + CONF + ": it includes itself: " + CONF + " includes " + LIB_DIR +
           "/./smb.conf includes " + LIB_DIR + "/./smb.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfiguredHost host(c.conf, c.files);
    Sandbox& sandbox = host.sandbox;
    const std::string changed = "find /etc /opt /usr /var/lib /var/quorix /samba-test -newer " + CONF + " 2>/dev/null";
    const std::string before = sandbox.shell(changed).out;
    for (const char* option : {"-c", "-E", "--check"}) {
      const RunResult r =
          sandbox.shell(std::string(MEMORY_LIMIT) + "timeout 10 " + std::string(TESSARY_BINARY) + " " + option);
      EXPECT_EQ(r.exitCode, 166) << option << ": " << r.err;
      EXPECT_TRUE(containsText(r.err, c.message)) << option << ": " << r.err;
    }
    EXPECT_EQ(sandbox.shell(changed).out, before);
  }
}

}  // namespace
