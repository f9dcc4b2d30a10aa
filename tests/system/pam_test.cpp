// Removal of winbind from the PAM configuration, run against /etc inside throwaway roots, with
// logins checked through the real libpam.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;
using namespace std::string_literals;

RunResult drive(const Sandbox& sandbox, std::vector<std::string> args) {
  args.insert(args.begin(), "verbose=1");
  return runOperationDriver(sandbox, args);
}

// text with from replaced by to, which must occur exactly once.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

const char* const USER = "tessuser";
const char* const PASSWORD = "Secret-pw1";

// The password is set as its SHA-512 crypt hash: the root starts with no PAM stack for chpasswd.
void addLocalUser(const Sandbox& sandbox) {
  const RunResult r = sandbox.shell(
      std::string("useradd -p \"$(perl -e 'print crypt($ARGV[0], \"\\$6\\$tessary\\$\")' ") + PASSWORD + ")\" " + USER);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// pamtester's exit code for the user's login through a service with this password.
int login(const Sandbox& sandbox, const std::string& service, const std::string& password) {
  return sandbox.shell("echo '" + password + "' | pamtester " + service + " " + USER + " authenticate acct_mgmt")
      .exitCode;
}

// Debian 12's files as pam-auth-update writes them with the unix and winbind profiles (and
// the capability profile of libpam-cap) enabled.
const std::string COMMON_AUTH =
    "#\n"
    "# /etc/pam.d/common-auth - authentication settings common to all services\n"
    "#\n"
    "# As of pam 1.0.1-6, this file is managed by pam-auth-update by default.\n"
    "\n"
    "# here are the per-package modules (the \"Primary\" block)\n"
    "auth\t[success=2 default=ignore]\tpam_unix.so nullok\n"
    "auth\t[success=1 default=ignore]\tpam_winbind.so krb5_auth krb5_ccache_type=FILE cached_login try_first_pass\n"
    "# here's the fallback if no module succeeds\n"
    "auth\trequisite\t\t\tpam_deny.so\n"
    "# prime the stack with a positive return value if there isn't one already;\n"
    "# this avoids us returning an error just because nothing sets a success code\n"
    "# since the modules above will each just jump around\n"
    "auth\trequired\t\t\tpam_permit.so\n"
    "# and here are more per-package modules (the \"Additional\" block)\n"
    "auth\toptional\t\t\tpam_cap.so \n"
    "# end of pam-auth-update config\n";

const std::string COMMON_ACCOUNT =
    "#\n"
    "# /etc/pam.d/common-account - authorization settings common to all services\n"
    "#\n"
    "\n"
    "# here are the per-package modules (the \"Primary\" block)\n"
    "account\t[success=2 new_authtok_reqd=done default=ignore]\tpam_unix.so \n"
    "account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_winbind.so \n"
    "# here's the fallback if no module succeeds\n"
    "account\trequisite\t\t\tpam_deny.so\n"
    "# prime the stack with a positive return value if there isn't one already;\n"
    "# this avoids us returning an error just because nothing sets a success code\n"
    "# since the modules above will each just jump around\n"
    "account\trequired\t\t\tpam_permit.so\n"
    "# and here are more per-package modules (the \"Additional\" block)\n"
    "# end of pam-auth-update config\n";

const std::string COMMON_PASSWORD =
    "#\n"
    "# /etc/pam.d/common-password - password-related modules common to all services\n"
    "#\n"
    "\n"
    "# here are the per-package modules (the \"Primary\" block)\n"
    "password\t[success=2 default=ignore]\tpam_unix.so obscure yescrypt\n"
    "password\t[success=1 default=ignore]\tpam_winbind.so try_authtok try_first_pass\n"
    "# here's the fallback if no module succeeds\n"
    "password\trequisite\t\t\tpam_deny.so\n"
    "# prime the stack with a positive return value if there isn't one already;\n"
    "# this avoids us returning an error just because nothing sets a success code\n"
    "# since the modules above will each just jump around\n"
    "password\trequired\t\t\tpam_permit.so\n"
    "# and here are more per-package modules (the \"Additional\" block)\n"
    "# end of pam-auth-update config\n";

const std::string COMMON_SESSION =
    "#\n"
    "# /etc/pam.d/common-session - session-related modules common to all services\n"
    "#\n"
    "\n"
    "# here are the per-package modules (the \"Primary\" block)\n"
    "session\t[default=1]\t\t\tpam_permit.so\n"
    "# here's the fallback if no module succeeds\n"
    "session\trequisite\t\t\tpam_deny.so\n"
    "# prime the stack with a positive return value if there isn't one already;\n"
    "# this avoids us returning an error just because nothing sets a success code\n"
    "# since the modules above will each just jump around\n"
    "session\trequired\t\t\tpam_permit.so\n"
    "# and here are more per-package modules (the \"Additional\" block)\n"
    "session\trequired\tpam_unix.so \n"
    "session\toptional\t\t\tpam_winbind.so \n"
    "session\toptional\tpam_systemd.so \n"
    "# end of pam-auth-update config\n";

const std::string LOGIN =
    "#\n"
    "# The PAM configuration file for the Shadow `login' service\n"
    "#\n"
    "auth       optional   pam_faildelay.so  delay=3000000\n"
    "auth       requisite  pam_nologin.so\n"
    "session    required     pam_loginuid.so\n"
    "# Standard Un*x authentication.\n"
    "@include common-auth\n"
    "auth       optional   pam_group.so\n"
    "session    required   pam_limits.so\n"
    "# Standard Un*x account and session\n"
    "@include common-account\n"
    "@include common-session\n"
    "@include common-password\n";

const std::string OTHER =
    "#\n"
    "# /etc/pam.d/other - specify the PAM fallback behaviour\n"
    "#\n"
    "@include common-auth\n"
    "@include common-account\n"
    "@include common-password\n"
    "@include common-session\n";

const std::string CHECK_SERVICE = "@include common-auth\n@include common-account\n@include common-password\n";

struct PamFile {
  std::string name;
  std::string before;
  std::string after;  // equal to before: not to be touched
};

std::vector<PamFile> debianFiles() {
  return {
      {"common-auth", COMMON_AUTH,
       replaced(replaced(COMMON_AUTH, "auth\t[success=2 default=ignore]\tpam_unix.so",
                         "auth\t[success=1 default=ignore]\tpam_unix.so"),
                "auth\t[success=1 default=ignore]\tpam_winbind.so",
                "#auth\t[success=1 default=ignore]\tpam_winbind.so")},
      {"common-account", COMMON_ACCOUNT,
       replaced(replaced(COMMON_ACCOUNT, "account\t[success=2 new_authtok_reqd=done default=ignore]\tpam_unix.so",
                         "account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_unix.so"),
                "account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_winbind.so",
                "#account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_winbind.so")},
      {"common-password", COMMON_PASSWORD,
       replaced(replaced(COMMON_PASSWORD, "password\t[success=2 default=ignore]\tpam_unix.so",
                         "password\t[success=1 default=ignore]\tpam_unix.so"),
                "password\t[success=1 default=ignore]\tpam_winbind.so",
                "#password\t[success=1 default=ignore]\tpam_winbind.so")},
      {"common-session", COMMON_SESSION,
       replaced(COMMON_SESSION, "session\toptional\t\t\tpam_winbind.so", "#session\toptional\t\t\tpam_winbind.so")},
      {"login", LOGIN, LOGIN},
      {"other", OTHER, OTHER},
      {"tessary-check", CHECK_SERVICE, CHECK_SERVICE},
  };
}

// Commented out without retargeting the jumps: what the edit would do without its jump rule.
std::string commentedOnly(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    out += (line.find("pam_winbind") != std::string::npos && line[0] != '#' ? "#" : "") + line + "\n";
    start = end + 1;
  }
  return out;
}

TEST(PamWinbindRemoval, DebianStackKeepsLocalLoginsWorking) {
  Sandbox sandbox;
  addLocalUser(sandbox);
  const std::vector<PamFile> files = debianFiles();
  for (const PamFile& f : files) sandbox.writeFile("/etc/pam.d/" + f.name, f.before, 0644);
  // pam_winbind is installed but winbind is not running: pam_unix carries the login already.
  EXPECT_EQ(login(sandbox, "tessary-check", PASSWORD), 0);
  EXPECT_NE(login(sandbox, "tessary-check", "wrong-pw"), 0);

  const RunResult r = drive(sandbox, {"disableWinbindPAM"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const PamFile& f : files) {
    const std::string path = "/etc/pam.d/" + f.name;
    EXPECT_EQ(sandbox.readFile(path), f.after) << path;
    EXPECT_EQ(sandbox.statOf(path).st_mode & 07777, 0644U) << path;
    if (f.after == f.before) {
      EXPECT_TRUE(containsText(r.err, "pam conf " + path + " \n" + path + " OK\n")) << r.err;
      EXPECT_FALSE(sandbox.exists(path + ".pre_tessary")) << path;
    } else {
      EXPECT_TRUE(containsText(r.err, "pam conf " + path + " \nExisting file '" + path + "' is backed up as '" + path +
                                          ".pre_tessary'\nProcessing line #\n"))
          << r.err;
      EXPECT_TRUE(containsText(r.err, "\n Replacing " + path + " with edited version.\n")) << r.err;
      EXPECT_EQ(sandbox.readFile(path + ".pre_tessary"), f.before) << path;
      EXPECT_EQ(sandbox.statOf(path + ".pre_tessary").st_mode & 07777, 0644U) << path;
    }
  }
  EXPECT_EQ(sandbox.shell("ls /etc | grep -c pam.conf.temp").out, "0\n");

  EXPECT_EQ(login(sandbox, "tessary-check", PASSWORD), 0);
  EXPECT_NE(login(sandbox, "tessary-check", "wrong-pw"), 0);
  // The edited password stack still changes a password (root is not asked for the old one).
  const RunResult change = sandbox.shell(
      std::string("printf 'New-Secret-9x\\nNew-Secret-9x\\n' | pamtester tessary-check ") + USER + " chauthtok");
  EXPECT_EQ(change.exitCode, 0) << change.out << change.err;
  EXPECT_EQ(login(sandbox, "tessary-check", "New-Secret-9x"), 0);
  EXPECT_NE(login(sandbox, "tessary-check", PASSWORD), 0);

  // With the winbind lines merely commented out, unix's jump overshoots the stack: the right
  // password no longer logs in.
  sandbox.writeFile("/etc/pam.d/naive-auth", commentedOnly(COMMON_AUTH), 0644);
  sandbox.writeFile("/etc/pam.d/naive-account", commentedOnly(COMMON_ACCOUNT), 0644);
  sandbox.writeFile("/etc/pam.d/naive-check", "@include naive-auth\n@include naive-account\n", 0644);
  EXPECT_NE(login(sandbox, "naive-check", "New-Secret-9x"), 0);
}

TEST(PamWinbindRemoval, RhelSystemAuthKeepsLocalLoginsWorking) {
  Sandbox sandbox;
  addLocalUser(sandbox);
  const std::string systemAuth =
      "#%PAM-1.0\n"
      "auth        required      pam_env.so\n"
      "auth        sufficient    pam_unix.so nullok try_first_pass\n"
      "auth        requisite     pam_succeed_if.so uid >= 1000 quiet_success\n"
      "auth        sufficient    pam_winbind.so use_first_pass\n"
      "auth        required      pam_deny.so\n"
      "\n"
      "account     required      pam_unix.so broken_shadow\n"
      "account     sufficient    pam_localuser.so\n"
      "account     sufficient    pam_succeed_if.so uid < 1000 quiet\n"
      "account     [default=bad success=ok user_unknown=ignore] pam_winbind.so\n"
      "account     required      pam_permit.so\n";
  sandbox.writeFile("/etc/pam.d/system-auth", systemAuth, 0644);
  sandbox.writeFile("/etc/pam.d/tessary-check", "auth include system-auth\naccount include system-auth\n", 0644);
  EXPECT_EQ(login(sandbox, "tessary-check", PASSWORD), 0);

  const RunResult r = drive(sandbox, {"processPAMFile", "/etc/pam.d/system-auth"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string expected =
      replaced(systemAuth, "auth        sufficient    pam_winbind.so", "#auth        sufficient    pam_winbind.so");
  expected = replaced(expected, "account     [default=bad", "#account     [default=bad");
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/system-auth"), expected);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/system-auth.pre_tessary"), systemAuth);

  EXPECT_EQ(login(sandbox, "tessary-check", PASSWORD), 0);
  EXPECT_NE(login(sandbox, "tessary-check", "wrong-pw"), 0);
}

TEST(PamWinbindRemoval, OneFileReportsEachStep) {
  Sandbox sandbox;
  sandbox.writeFile("/etc/pam.d/sshd", "auth required pam_unix.so use_first_pass nullok\nauth optional pam_winbind.so",
                    0640);
  const RunResult r = drive(sandbox, {"processPAMFile", "/etc/pam.d/sshd"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "pam conf /etc/pam.d/sshd \n"
            "Existing file '/etc/pam.d/sshd' is backed up as '/etc/pam.d/sshd.pre_tessary'\n"
            "Processing line auth required pam_unix.so use_first_pass nullok\n"
            "Processing line auth optional pam_winbind.so\n"
            " Replacing /etc/pam.d/sshd with edited version.\n");
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/sshd"), "auth required pam_unix.so nullok\n#auth optional pam_winbind.so\n");
  EXPECT_EQ(sandbox.statOf("/etc/pam.d/sshd").st_mode & 07777, 0640U);
  bool logged = false;
  for (const std::string& record : sandbox.syslogRecords())
    logged = logged || containsText(record, "Contain pam_winbind");
  EXPECT_TRUE(logged);
}

TEST(PamWinbindRemoval, DirectoryEntriesOfEveryKind) {
  Sandbox sandbox;
  const std::string winbind = "auth sufficient pam_winbind.so\n";
  sandbox.writeFile("/etc/pam-target/real", winbind, 0640);
  sandbox.makeSymlink("/etc/pam-target/real", "/etc/pam.d/linked");
  sandbox.makeDir("/etc/pam.d/subdir");
  sandbox.writeFile("/etc/pam.d/subdir/inner", winbind, 0644);
  sandbox.writeFile("/etc/pam.d/saved.pre_tessary", winbind, 0644);
  sandbox.writeFile("/etc/pam.d/old.pre_qrx.1", winbind, 0644);
  sandbox.writeFile("/etc/pam.d/common-auth.pam-old", winbind, 0644);  // pam-auth-update's own copy
  sandbox.writeFile("/etc/pam.d/secret", winbind, 0600);
  ASSERT_EQ(sandbox.run({"/bin/chown", "1234:5678", "/etc/pam.d/secret"}).exitCode, 0);
  sandbox.writeFile("/etc/pam.d/empty", "", 0644);

  const RunResult r = drive(sandbox, {"disableWinbindPAM"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A link stays; the file it leads to is edited, with its mode; the backup beside the link is
  // a copy of what that file held.
  EXPECT_EQ(sandbox.linkTarget("/etc/pam.d/linked"), std::optional<std::string>("/etc/pam-target/real"));
  EXPECT_EQ(modeOf(sandbox, "/etc/pam-target/real"), 0640U);
  EXPECT_EQ(sandbox.readFile("/etc/pam-target/real"), "#" + winbind);
  EXPECT_TRUE(S_ISREG(sandbox.statOf("/etc/pam.d/linked.pre_tessary").st_mode));
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/linked.pre_tessary"), winbind);
  EXPECT_TRUE(containsText(r.err,
                           "/etc/pam.d/linked is a link to /etc/pam-target/real: the edit is made there, and "
                           "the link stays.\n"))
      << r.err;
  // A directory cannot be read as a file; nothing below it is looked at.
  EXPECT_TRUE(containsText(r.err, "pam conf /etc/pam.d/subdir \n/etc/pam.d/subdir OK\n")) << r.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/subdir/inner"), winbind);
  // Backups are never edited nor even looked at.
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/saved.pre_tessary"), winbind);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/old.pre_qrx.1"), winbind);
  EXPECT_FALSE(containsText(r.err, "pam conf /etc/pam.d/saved")) << r.err;
  EXPECT_FALSE(containsText(r.err, "pam conf /etc/pam.d/old")) << r.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/common-auth.pam-old"), winbind);
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/common-auth.pam-old.pre_tessary"));
  EXPECT_FALSE(containsText(r.err, "pam conf /etc/pam.d/common-auth.pam-old")) << r.err;
  // A root-only file keeps its mode, its owner and its group.
  const struct stat secret = sandbox.statOf("/etc/pam.d/secret");
  EXPECT_EQ(secret.st_mode & 07777, 0600U);
  EXPECT_EQ(secret.st_uid, 1234U);
  EXPECT_EQ(secret.st_gid, 5678U);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/secret"), "#" + winbind);
  EXPECT_EQ(sandbox.statOf("/etc/pam.d/secret.pre_tessary").st_mode & 07777, 0600U);
  EXPECT_TRUE(containsText(r.err, "pam conf /etc/pam.d/empty \n/etc/pam.d/empty OK\n")) << r.err;
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/empty.pre_tessary"));

  // A second run finds every file OK and touches nothing.
  const RunResult again = drive(sandbox, {"disableWinbindPAM"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_FALSE(containsText(again.err, "Replacing")) << again.err;
  EXPECT_FALSE(containsText(again.err, "backed up")) << again.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/secret"), "#" + winbind);
  // winbind put back and edited out again: the backup still holds the file before the first edit.
  sandbox.writeFile("/etc/pam.d/secret", "session optional pam_winbind.so\n", 0600);
  EXPECT_EQ(drive(sandbox, {"processPAMFile", "/etc/pam.d/secret"}).exitCode, 0);
  // Its only session rule commented out, the service would fall back to the missing "other"
  // service and every session would fail: pam_permit takes the place of winbind's rule.
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/secret"),
            "#session optional pam_winbind.so\nsession\toptional\tpam_permit.so\t# in place of pam_winbind\n");
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/secret.pre_tessary"), winbind);
  EXPECT_EQ(sandbox.shell("ls /etc | grep -c pam.conf.temp").out, "0\n");
}

TEST(PamWinbindRemoval, WithoutPamDirectoryTheSingleFileIsEdited) {
  Sandbox sandbox;
  sandbox.remove("/etc/pam.d");
  const RunResult none = drive(sandbox, {"disableWinbindPAM"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.err, "pam conf /etc/pam.conf \n/etc/pam.conf OK\n");

  const std::string conf =
      "login auth [success=2 default=ignore] pam_unix.so nullok\n"
      "login auth [success=1 default=ignore] pam_winbind.so\n"
      "login auth requisite pam_deny.so\n"
      "login auth required pam_permit.so\n"
      "sshd  auth [success=1 default=ignore] pam_unix.so\n"
      "sshd  auth requisite pam_deny.so\n"
      "sshd  auth required pam_permit.so\n";
  sandbox.writeFile("/etc/pam.conf", conf, 0644);
  const RunResult r = drive(sandbox, {"disableWinbindPAM"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.conf"),
            replaced(replaced(conf, "login auth [success=2", "login auth [success=1"),
                     "login auth [success=1 default=ignore] pam_winbind",
                     "#login auth [success=1 default=ignore] pam_winbind"));
  EXPECT_EQ(sandbox.readFile("/etc/pam.conf.pre_tessary"), conf);
}

TEST(PamWinbindRemoval, WhatTheCallerCannotReadIsNamedOrStopsTheRun) {
  Sandbox sandbox;
  sandbox.writeFile("/etc/pam.d/secret", "auth sufficient pam_winbind.so\n", 0600);
  const RunResult file = runOperationDriver(sandbox, {"verbose=1", "disableWinbindPAM"}, 1000);
  // A file that cannot be read may hold winbind rules that stay in force: it is named, not
  // reported OK (the configure run then ends with 183).
  EXPECT_EQ(file.exitCode, 0) << file.err;
  EXPECT_EQ(file.err,
            "pam conf /etc/pam.d/secret \nWarning: /etc/pam.d/secret is left as it was: it cannot be read.\n");

  sandbox.makeDir("/etc/pam.d", 0700);
  const RunResult directory = runOperationDriver(sandbox, {"disableWinbindPAM"}, 1000);
  EXPECT_EQ(directory.exitCode, 6);
  EXPECT_EQ(directory.err, "Cannot open directory /etc/pam.d/: Permission denied\n");
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/secret"), "auth sufficient pam_winbind.so\n");
}

TEST(PamWinbindRemoval, UnusualContentIsKeptByteForByte) {
  Sandbox sandbox;
  const std::string longLine(1 << 20, 'a');
  const std::string nulWithoutWinbind = "auth required pam_unix.so\0 x\n"s;
  const std::string nulWithWinbind = "auth required pam_unix.so use_first_pass\0x\nauth optional pam_winbind.so\0\n"s;
  const std::string longWithoutWinbind = "auth required pam_unix.so " + longLine + "\n";
  const std::string longWithWinbind = "auth optional pam_winbind.so\n" + longLine;
  sandbox.writeFile("/etc/pam.d/nul", nulWithoutWinbind);
  sandbox.writeFile("/etc/pam.d/nul-winbind", nulWithWinbind);
  sandbox.writeFile("/etc/pam.d/long", longWithoutWinbind);
  sandbox.writeFile("/etc/pam.d/long-winbind", longWithWinbind);
  sandbox.writeFile("/etc/pam.d/crlf", "auth optional pam_winbind.so\r\nauth required pam_unix.so use_first_pass\r\n");

  const RunResult r = drive(sandbox, {"disableWinbindPAM"});
  ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/nul"), nulWithoutWinbind);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/nul-winbind"),
            "auth required pam_unix.so\0x\n#auth optional pam_winbind.so\0\n"s);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/long"), longWithoutWinbind);
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/long-winbind"), "#auth optional pam_winbind.so\n" + longLine + "\n");
  // libpam keeps the carriage return in the module name and never loads that pam_winbind.
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/crlf"),
            "auth optional pam_winbind.so\r\nauth required pam_unix.so use_first_pass\r\n");
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/nul.pre_tessary"));
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/long.pre_tessary"));
}

TEST(PamWinbindRemoval, FailedWriteLeavesTheFileAsItWas) {
  Sandbox sandbox;
  const std::string original = "auth optional pam_winbind.so\n";
  sandbox.writeFile("/etc/pam.d/common-auth", original);
  sandbox.writeFile("/etc/pam.d/common-auth.pre_tessary", original);
  // No file may grow: the temporary copy cannot be written.
  const RunResult r = sandbox.shell(std::string("trap '' XFSZ; ulimit -f 0; exec ") + TESSARY_OPERATION_DRIVER +
                                    " verbose=1 processPAMFile /etc/pam.d/common-auth");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(containsText(r.err, "Replacing")) << r.err;
  // Named as a file left with pam_winbind, which ends a configure run with 183.
  EXPECT_TRUE(
      containsText(r.err, "Warning: /etc/pam.d/common-auth is left as it was: its edited copy cannot be written: "))
      << r.err;
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/common-auth"), original);
  EXPECT_EQ(sandbox.shell("ls /etc | grep -c pam.conf.temp").out, "0\n");
  bool logged = false;
  for (const std::string& record : sandbox.syslogRecords())
    logged = logged || containsText(record, "Modify /etc/pam.d/common-auth operation failed.");
  EXPECT_TRUE(logged);
}

TEST(PamWinbindRemoval, APamDirectoryOnAFileSystemOfItsOwnIsEdited) {
  Sandbox sandbox;
  // A bind mount or a volume of its own, as in a container or an image: the edit's temporary
  // file lies beside the file it replaces, so the rename never crosses file systems.
  const std::string original = "auth required pam_unix.so\nauth optional pam_winbind.so\n";
  const RunResult mounted = sandbox.shell("mount -t tmpfs -o size=64k tmpfs /etc/pam.d && printf '%s' '" + original +
                                          "' > /etc/pam.d/common-auth");
  ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
  const RunResult r = drive(sandbox, {"disableWinbindPAM"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.shell("cat /etc/pam.d/common-auth").out,
            "auth required pam_unix.so\n#auth optional pam_winbind.so\n");
  EXPECT_EQ(sandbox.shell("cat /etc/pam.d/common-auth.pre_tessary").out, original);
  EXPECT_EQ(sandbox.shell("ls /etc/pam.d /etc | grep -c 'tmp-\\|pam.conf.temp'").out, "0\n");
}

}  // namespace
