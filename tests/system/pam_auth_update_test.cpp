// A Debian host whose /etc/pam.d/common-* belong to pam-auth-update, with Debian's winbind
// profile (libpam-winbind) enabled: the configure run disables the profile through
// pam-auth-update, which keeps managing the files afterwards, and restore brings back the
// files and pam-auth-update's state alike. A site's own profiles that name pam_winbind are
// disabled in the same run. Logins are checked through the real libpam.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const int CHANGES_PENDING = 185;
const char* const USER = "tessuser";
const char* const PASSWORD = "Secret-pw1";
const char* const TYPES[] = {"auth", "account", "password", "session", "session-noninteractive"};

// pam-auth-update as a package's maintainer script or an administrator runs it.
RunResult pamAuthUpdate(const Sandbox& sandbox, const std::string& arguments) {
  return sandbox.shell("DEBIAN_FRONTEND=noninteractive pam-auth-update " + arguments + " 2>&1");
}

// The sample host, with common-* written by pam-auth-update from the installed profiles
// (unix, winbind, systemd, capability, as a fresh Debian with libpam-winbind has them, and the
// site's own profiles, by name), a local user and a service that uses the common stack.
void prepareManagedHost(Sandbox& sandbox, StandInAgent& agent,
                        const std::map<std::string, std::string>& siteProfiles = {}) {
  prepareWinbindHost(sandbox, agent);
  for (const auto& [name, text] : siteProfiles) sandbox.writeFile("/usr/share/pam-configs/" + name, text, 0644);
  sandbox.makeDir("/var/lib/pam");
  const RunResult written = pamAuthUpdate(sandbox, "--force");
  ASSERT_EQ(written.exitCode, 0) << written.out;
  ASSERT_TRUE(containsText(*sandbox.readFile("/etc/pam.d/common-auth"), "pam_winbind.so"));
  ASSERT_TRUE(containsText(*sandbox.readFile("/var/lib/pam/auth"), "Module: winbind\n"));
  sandbox.writeFile("/etc/pam.d/tessary-check", "@include common-auth\n@include common-account\n", 0644);
  const RunResult user = sandbox.shell(
      std::string("useradd -p \"$(perl -e 'print crypt($ARGV[0], \"\\$6\\$tessary\\$\")' ") + PASSWORD + ")\" " + USER);
  ASSERT_EQ(user.exitCode, 0) << user.err;
}

// A line of the administrator's own in common-auth's managed block: pam-auth-update then refuses
// to rewrite the file ("Local modifications").
void addLocalLineToPrimaryBlock(const Sandbox& sandbox) {
  const RunResult r = sandbox.shell(
      "sed -i '/the \"Primary\" block/a auth\toptional\tpam_faildelay.so delay=2000000' /etc/pam.d/common-auth");
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Whether the local user's right password logs in and a wrong one does not.
void expectLocalLoginsDecide(const Sandbox& sandbox) {
  const auto login = [&](const std::string& password) {
    return sandbox.shell("echo '" + password + "' | pamtester tessary-check " + USER + " authenticate acct_mgmt")
        .exitCode;
  };
  EXPECT_EQ(login(PASSWORD), 0);
  EXPECT_NE(login("wrong-pw"), 0);
}

// pam-auth-update's files: the managed common-* and its state under /var/lib/pam.
std::map<std::string, std::string> managedFiles(const Sandbox& sandbox) {
  std::map<std::string, std::string> files;
  files["/var/lib/pam/seen"] = sandbox.readFile("/var/lib/pam/seen").value_or("(missing)");
  for (const char* type : TYPES) {
    for (const std::string& path : {"/etc/pam.d/common-" + std::string(type), "/var/lib/pam/" + std::string(type)})
      files[path] = sandbox.readFile(path).value_or("(missing)");
  }
  return files;
}

// -r gives pam-auth-update's files and state back as they were before the configure run, logins
// decide as before, and pam-auth-update manages them again: its next run writes them all back
// as they were.
void expectRestoreGivesPamAuthUpdateItsFilesBack(const Sandbox& sandbox,
                                                 const std::map<std::string, std::string>& before) {
  const RunResult restored = runTessary(sandbox, {"-r"});
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(managedFiles(sandbox), before);
  expectLocalLoginsDecide(sandbox);
  const RunResult again = pamAuthUpdate(sandbox, "--package");
  EXPECT_FALSE(containsText(again.out, "Local modifications")) << again.out;
  EXPECT_EQ(managedFiles(sandbox), before);
}

// Whether a PAM file's text has a rule (not a comment) that runs pam_winbind as its module, named
// or by its path: pam_winbind as another module's argument does not count.
bool runsWinbind(const std::string& text) {
  static const std::regex rule(
      R"(^[ \t]*-?(auth|account|password|session)[ \t]+(\[[^\]]*\]|[^ \t\[]+)[ \t]+([^ \t]*/)?pam_winbind(\.so)?([ \t].*)?$)",
      std::regex::icase);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::regex_match(text.substr(start, end - start), rule)) return true;
    start = end + 1;
  }
  return false;
}

// Whether pam-auth-update's state (in files) has the profile among those it wrote.
bool enables(const std::map<std::string, std::string>& files, const std::string& profile) {
  for (const char* type : TYPES)
    if (containsText("\n" + files.at("/var/lib/pam/" + std::string(type)), "\nModule: " + profile + "\n")) return true;
  return false;
}

// No common file runs pam_winbind.
void expectNoWinbindRule(const std::map<std::string, std::string>& files) {
  for (const char* type : TYPES) {
    const std::string path = "/etc/pam.d/common-" + std::string(type);
    EXPECT_FALSE(runsWinbind(files.at(path))) << path << ":\n" << files.at(path);
  }
}

bool anyUsesWinbind(const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files)
    if (containsText(text, "pam_winbind") || containsText(text, "Module: winbind")) return true;
  return false;
}

// pam-auth-update disabled the winbind profile, then a later step failed (smb.conf's directory
// is read-only): the run puts pam-auth-update's files and state back as they were, modes and
// all, with everything else, and logins decide as before.
TEST(PamAuthUpdate, AFailedRunPutsItsFilesAndStateBack) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareManagedHost(sandbox, agent);
  const std::map<std::string, std::string> before = managedFiles(sandbox);
  std::map<std::string, std::string> described;
  for (const auto& [path, text] : before) described[path] = describePath(sandbox, path);
  ASSERT_TRUE(makeReadOnly(sandbox, "/opt/zenthra/samba/lib"));
  const RunResult failed = runTessary(sandbox, {"-V", "-c"});
  EXPECT_EQ(failed.exitCode, 178) << failed.err;
  EXPECT_TRUE(containsText(failed.err, "pam-auth-update disabled its winbind profile.\n")) << failed.err;
  EXPECT_TRUE(containsText(failed.err, "\nRolled back ")) << failed.err;
  EXPECT_EQ(managedFiles(sandbox), before);
  for (const auto& [path, text] : described) EXPECT_EQ(describePath(sandbox, path), text) << path;
  for (const auto& [path, text] : before) EXPECT_FALSE(sandbox.exists(path + ".pre_tessary")) << path;
  expectLocalLoginsDecide(sandbox);
}

TEST(PamAuthUpdate, ProfileIsDisabledInItsOwnStateAndRestoreBringsItBack) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareManagedHost(sandbox, agent);
  const std::map<std::string, std::string> before = managedFiles(sandbox);
  expectLocalLoginsDecide(sandbox);

  // The preview leaves the managed files to pam-auth-update and says so.
  const RunResult check = runTessary(sandbox, {"--check"});
  EXPECT_EQ(check.exitCode, CHANGES_PENDING) << check.err;
  EXPECT_TRUE(containsText(check.out, "Pending: disable pam-auth-update's winbind profile")) << check.out;
  EXPECT_FALSE(containsText(check.out, "common-auth")) << check.out;

  const RunResult configured = runTessary(sandbox, {"-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  const std::map<std::string, std::string> after = managedFiles(sandbox);
  EXPECT_FALSE(anyUsesWinbind(after));
  // Every file pam-auth-update changed is backed up as it was; the others and its own copies are not.
  for (const auto& [path, text] : before) {
    const std::optional<std::string> backup = sandbox.readFile(path + ".pre_tessary");
    if (text == after.at(path)) {
      EXPECT_FALSE(backup) << path;
    } else {
      EXPECT_EQ(backup.value_or("(missing)"), text) << path;
    }
  }
  EXPECT_TRUE(sandbox.exists("/etc/pam.d/common-auth.pam-old"));
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/common-auth.pam-old.pre_tessary"));
  expectLocalLoginsDecide(sandbox);
  EXPECT_EQ(runTessary(sandbox, {"--check"}).exitCode, 0);

  // pam-auth-update keeps managing the files: a package's run is applied, another profile can be
  // enabled, and forcing a rewrite does not bring winbind back.
  const RunResult package = pamAuthUpdate(sandbox, "--package");
  EXPECT_EQ(package.exitCode, 0) << package.out;
  EXPECT_FALSE(containsText(package.out, "Local modifications")) << package.out;
  const RunResult mkhomedir = pamAuthUpdate(sandbox, "--enable mkhomedir");
  EXPECT_FALSE(containsText(mkhomedir.out, "Local modifications")) << mkhomedir.out;
  EXPECT_TRUE(containsText(*sandbox.readFile("/etc/pam.d/common-session"), "pam_mkhomedir.so"));
  ASSERT_EQ(pamAuthUpdate(sandbox, "--force").exitCode, 0);
  EXPECT_FALSE(anyUsesWinbind(managedFiles(sandbox)));
  expectLocalLoginsDecide(sandbox);

  expectRestoreGivesPamAuthUpdateItsFilesBack(sandbox, before);
}

// Common files an administrator edited are left to tessary's own edit: pam-auth-update refuses
// to rewrite them, and its state is left alone, without backups.
TEST(PamAuthUpdate, LocallyModifiedFilesAreEditedDirectlyWithAWarning) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareManagedHost(sandbox, agent);
  addLocalLineToPrimaryBlock(sandbox);
  const std::map<std::string, std::string> before = managedFiles(sandbox);

  const RunResult configured = runTessary(sandbox, {"-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_TRUE(containsText(configured.err,
                           "Warning: pam-auth-update did not disable its winbind profile: pam-auth-update: Local "
                           "modifications to /etc/pam.d/common-*, not updating."))
      << configured.err;
  EXPECT_TRUE(containsText(configured.err, "\"pam-auth-update --force\" would put pam_winbind back."))
      << configured.err;
  for (const char* type : TYPES) {
    const std::string state = "/var/lib/pam/" + std::string(type);
    EXPECT_EQ(sandbox.readFile(state), before.at(state)) << state;
    EXPECT_FALSE(sandbox.exists(state + ".pre_tessary")) << state;
  }
  EXPECT_FALSE(sandbox.exists("/var/lib/pam/seen.pre_tessary"));
  EXPECT_EQ(sandbox.readFile("/etc/pam.d/common-auth.pre_tessary"), before.at("/etc/pam.d/common-auth"));
  EXPECT_FALSE(
      containsText(*sandbox.readFile("/etc/pam.d/common-auth"), "\nauth\t[success=1 default=ignore]\tpam_winbind"));
  expectLocalLoginsDecide(sandbox);

  // pam_winbind is in force nowhere now: a preview finds nothing of PAM's to do, and a second
  // run does not ask pam-auth-update again.
  const RunResult check = runTessary(sandbox, {"--check", "-V"});
  EXPECT_FALSE(containsText(check.out, "pam-auth-update")) << check.out;
  EXPECT_FALSE(containsText(check.out, "/etc/pam.d/")) << check.out;
  const RunResult again = runTessary(sandbox, {"-c"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_FALSE(containsText(again.err, "pam-auth-update")) << again.err;
}

// pam-auth-update's outcome is judged on the stacks it leaves, not on its exit code: a run that
// fails half-way, or one that exits 0 with a stack that lets a wrong password in, is undone and
// tessary edits the files as they were.
TEST(PamAuthUpdate, ADamagingRunIsUndoneAndTheFilesAreEditedDirectly) {
  struct Case {
    const char* name;
    const char* commonAuth;  // what the run leaves in common-auth
    int exitStatus;
    const char* warning;
    bool disablesFirst;  // the real pam-auth-update --disable winbind runs first
  };
  const Case cases[] = {
      {"fails after rewriting common-auth in part", "auth\t[success=2 default=ignore]\tpam_unix.so\n", 1,
       "exit status 1", false},
      {"exits 0 without pam_deny and pam_permit",
       "auth\t[success=1 default=ignore]\tpam_unix.so\nauth\toptional\tpam_permit.so\n", 0,
       "the stacks it wrote would change who can log in", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareManagedHost(sandbox, agent);
    const std::map<std::string, std::string> before = managedFiles(sandbox);
    // In place of pam-auth-update: rewrites common-auth (and the state) as a broken run would.
    ASSERT_EQ(sandbox.shell("cp -p /usr/sbin/pam-auth-update /usr/sbin/pam-auth-update.real").exitCode, 0);
    sandbox.writeFile("/usr/sbin/pam-auth-update",
                      std::string("#!/bin/sh\n") +
                          (c.disablesFirst ? "/usr/sbin/pam-auth-update.real \"$@\" || exit\n"
                                           : "sed -i /winbind/d /var/lib/pam/auth\n") +
                          "printf '" + c.commonAuth + "' > /etc/pam.d/common-auth\nexit " +
                          std::to_string(c.exitStatus) + "\n",
                      0755);

    const RunResult configured = runTessary(sandbox, {"-c"});
    EXPECT_EQ(configured.exitCode, 0) << configured.err;
    EXPECT_TRUE(containsText(configured.err, "Warning: pam-auth-update did not disable its winbind profile: "))
        << configured.err;
    EXPECT_TRUE(containsText(configured.err, c.warning)) << configured.err;
    // Its state is as it was; common-auth is tessary's own edit of the file as it was.
    EXPECT_EQ(sandbox.readFile("/var/lib/pam/auth"), before.at("/var/lib/pam/auth"));
    EXPECT_EQ(sandbox.readFile("/etc/pam.d/common-auth.pre_tessary"), before.at("/etc/pam.d/common-auth"));
    const std::string edited = sandbox.readFile("/etc/pam.d/common-auth").value_or("");
    EXPECT_TRUE(containsText(edited, "pam_deny.so")) << edited;
    EXPECT_TRUE(containsText(edited, "\n#auth\t[success=1 default=ignore]\tpam_winbind.so")) << edited;
    expectLocalLoginsDecide(sandbox);
  }
}

// The preview foretells pam-auth-update's refusal as pam-auth-update decides it: for each change
// an administrator may have made to common-auth, what --check says pam-auth-update will do is
// what pam-auth-update then does.
TEST(PamAuthUpdate, ThePreviewForetellsWhetherPamAuthUpdateMerges) {
  struct Case {
    const char* name;
    const char* sed;  // the administrator's change to common-auth
  };
  const Case cases[] = {
      {"unchanged", ""},
      {"a line of their own in the Primary block",
       "/the \"Primary\" block/a auth\toptional\tpam_faildelay.so delay=2000000"},
      {"an option added to pam_unix", "s/pam_unix.so nullok/pam_unix.so nullok debug/"},
      {"a line before the managed block", "1i auth\toptional\tpam_faildelay.so delay=2000000"},
      {"the Additional block's marker gone", "/the \"Additional\" block/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareManagedHost(sandbox, agent);
    if (*c.sed != '\0') {
      ASSERT_EQ(sandbox.shell(std::string("sed -i '") + c.sed + "' /etc/pam.d/common-auth").exitCode, 0);
    }
    const RunResult check = runTessary(sandbox, {"--check", "-V"});
    EXPECT_EQ(check.exitCode, CHANGES_PENDING) << check.err;
    const bool foretellsMerge = containsText(check.out, "Pending: disable pam-auth-update's winbind profile");
    const bool foretellsRefusal = containsText(check.out, "--disable winbind, which refuses");
    EXPECT_NE(foretellsMerge, foretellsRefusal) << check.out;
    // Refused, the files are tessary's to edit: the preview shows that edit.
    EXPECT_EQ(containsText(check.out, "Pending: change /etc/pam.d/common-auth\n"), foretellsRefusal) << check.out;

    const RunResult real = pamAuthUpdate(sandbox, "--disable winbind");
    EXPECT_EQ(containsText(real.out, "Local modifications"), foretellsRefusal) << real.out;
  }
}

// A site's profile that runs pam_winbind in auth and account, beside the packaged winbind profile.
const char* const SITE_WINBIND =
    "Name: Corporate logins through winbind\nDefault: yes\nPriority: 200\n"
    "Auth-Type: Primary\nAuth:\n\t[success=end default=ignore]\tpam_winbind.so krb5_auth try_first_pass\n"
    "Auth-Initial:\n\t[success=end default=ignore]\tpam_winbind.so krb5_auth\n"
    "Account-Type: Primary\nAccount:\n\t[success=end new_authtok_reqd=done default=ignore]\tpam_winbind.so\n";
// One that runs it only in sessions, named by its path.
const char* const SITE_SESSION =
    "Name: Corporate home directories\nDefault: yes\nPriority: 0\n"
    "Session-Type: Additional\nSession:\n\toptional\t/lib/x86_64-linux-gnu/security/pam_winbind.so mkhomedir\n";
// One that names pam_winbind only as another module's argument and in a comment, which libpam
// reads from the "#" to the line's end.
const char* const SITE_AUDIT =
    "Name: Login audit\nDefault: yes\nPriority: 0\nSession-Type: Additional\n"
    "Session:\n\toptional\tpam_exec.so quiet /bin/true pam_winbind # pam_winbind.so is the domain profile's\n";

// A site's profiles that run pam_winbind are disabled in the one pam-auth-update run that disables
// winbind's; one that names it only in a comment and an argument stays. pam-auth-update keeps
// managing the files: neither a package's run nor a forced rewrite brings pam_winbind back, and
// restore enables the profiles again.
TEST(PamAuthUpdate, SiteProfilesThatRunPamWinbindAreDisabledWithIt) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareManagedHost(sandbox, agent,
                     {{"corp-winbind", SITE_WINBIND}, {"corp-session", SITE_SESSION}, {"corp-audit", SITE_AUDIT}});
  const std::map<std::string, std::string> before = managedFiles(sandbox);
  for (const char* profile : {"winbind", "corp-winbind", "corp-session", "corp-audit"})
    ASSERT_TRUE(enables(before, profile)) << profile;
  ASSERT_TRUE(runsWinbind(before.at("/etc/pam.d/common-session-noninteractive")));
  expectLocalLoginsDecide(sandbox);

  const char* const disabled = "winbind profile and the profiles corp-winbind, corp-session, which name pam_winbind";
  const RunResult check = runTessary(sandbox, {"--check"});
  EXPECT_EQ(check.exitCode, CHANGES_PENDING) << check.err;
  EXPECT_TRUE(containsText(check.out, std::string("Pending: disable pam-auth-update's ") + disabled +
                                          " (/usr/sbin/pam-auth-update --disable winbind corp-winbind corp-session, "))
      << check.out;
  EXPECT_FALSE(containsText(check.out, "common-auth")) << check.out;

  const RunResult configured = runTessary(sandbox, {"-V", "-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_TRUE(containsText(configured.err, std::string("pam-auth-update disabled its ") + disabled + ".\n"))
      << configured.err;
  const std::map<std::string, std::string> after = managedFiles(sandbox);
  expectNoWinbindRule(after);
  for (const char* profile : {"winbind", "corp-winbind", "corp-session"}) EXPECT_FALSE(enables(after, profile));
  EXPECT_TRUE(enables(after, "corp-audit"));
  EXPECT_TRUE(
      containsText(after.at("/etc/pam.d/common-session"), "pam_exec.so quiet /bin/true pam_winbind # pam_winbind.so"));
  expectLocalLoginsDecide(sandbox);
  EXPECT_EQ(runTessary(sandbox, {"--check"}).exitCode, 0);

  for (const char* later : {"--package", "--force"}) {
    SCOPED_TRACE(later);
    const RunResult r = pamAuthUpdate(sandbox, later);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(containsText(r.out, "Local modifications")) << r.out;
    const std::map<std::string, std::string> now = managedFiles(sandbox);
    expectNoWinbindRule(now);
    for (const char* profile : {"winbind", "corp-winbind", "corp-session"}) EXPECT_FALSE(enables(now, profile));
    EXPECT_TRUE(enables(now, "corp-audit"));
    expectLocalLoginsDecide(sandbox);
  }

  expectRestoreGivesPamAuthUpdateItsFilesBack(sandbox, before);
}

// Which profiles are disabled is decided on what pam-auth-update would write next, with the
// profiles read only where root alone could have written them: a profile it has not seen yet
// (which its run would enable), one changed since its last run to run pam_winbind, and the same
// change in a file another user could have made, which is not read: pam-auth-update's run then
// writes pam_winbind, is undone, and tessary edits the files itself.
TEST(PamAuthUpdate, ProfilesAreJudgedOnWhatPamAuthUpdateWouldWriteNext) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> enabled;  // profiles in place before the host's last run
    std::function<void(Sandbox&)> change;        // what happens to them after it
    const char* disables;                        // what the preview asks pam-auth-update to disable
    const char* warning;                         // the run's warning, "" for none
  };
  const Case cases[] = {
      {"a profile not seen yet, enabled by default",
       {},
       [](Sandbox& s) { s.writeFile("/usr/share/pam-configs/corp-late", SITE_WINBIND, 0644); },
       "--disable winbind corp-late, ",
       ""},
      {"an enabled profile changed to run pam_winbind",
       {{"corp-audit", SITE_AUDIT}},
       [](Sandbox& s) { s.writeFile("/usr/share/pam-configs/corp-audit", SITE_SESSION, 0644); },
       "--disable winbind corp-audit, ",
       ""},
      {"the same change by another user",
       {{"corp-audit", SITE_AUDIT}},
       [](Sandbox& s) {
         s.writeFile("/usr/share/pam-configs/corp-audit", SITE_SESSION, 0666);
         ASSERT_EQ(s.run({"/bin/chown", "1000:1000", "/usr/share/pam-configs/corp-audit"}).exitCode, 0);
       },
       "--disable winbind, ",
       "Warning: the enabled profile corp-audit is not read (/usr/share/pam-configs/corp-audit could be changed by a "
       "user other than root); whether it names pam_winbind is judged on its state alone.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareManagedHost(sandbox, agent, c.enabled);
    c.change(sandbox);
    const RunResult check = runTessary(sandbox, {"--check"});
    EXPECT_EQ(check.exitCode, CHANGES_PENDING) << check.err;
    EXPECT_TRUE(containsText(check.out, std::string("/usr/sbin/pam-auth-update ") + c.disables)) << check.out;

    const RunResult configured = runTessary(sandbox, {"-c"});
    ASSERT_EQ(configured.exitCode, 0) << configured.err;
    expectNoWinbindRule(managedFiles(sandbox));
    expectLocalLoginsDecide(sandbox);
    if (*c.warning != '\0') {
      EXPECT_TRUE(containsText(configured.err, c.warning)) << configured.err;
      EXPECT_TRUE(containsText(configured.err, "Warning: pam-auth-update did not disable its winbind profile: "))
          << configured.err;
      continue;
    }
    EXPECT_FALSE(containsText(configured.err, "pam-auth-update")) << configured.err;
    for (const char* later : {"--package", "--force"}) {
      SCOPED_TRACE(later);
      const RunResult r = pamAuthUpdate(sandbox, later);
      EXPECT_FALSE(containsText(r.out, "Local modifications")) << r.out;
      expectNoWinbindRule(managedFiles(sandbox));
      expectLocalLoginsDecide(sandbox);
    }
  }
}
}  // namespace

namespace {

// A package run, as apt and dpkg hold it: dpkg's frontend lock for seconds (an fcntl lock on the
// whole file), then a mark at /run/released just before letting go.
pid_t holdDpkgLock(const Sandbox& sandbox, int seconds) {
  const pid_t holder = sandbox.spawn({"/usr/bin/python3", "-c",
                                      "import fcntl, time\n"
                                      "f = open('/var/lib/dpkg/lock-frontend', 'a')\n"
                                      "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                      "print('locked', flush=True)\n"
                                      "time.sleep(" +
                                          std::to_string(seconds) +
                                          ")\n"
                                          "open('/run/released', 'w').close()\n"});
  sandbox.waitForOutput(holder, "locked", 20, "dpkg lock holder");
  return holder;
}

// pam-auth-update runs only while no package run holds dpkg's frontend lock: a short package run
// is waited for, one that keeps the lock past the wait ends the run with a clear message before
// pam-auth-update or any PAM file is touched.
TEST(PamAuthUpdate, RunsOnlyWhileNoPackageRunHoldsDpkgsFrontendLock) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareManagedHost(sandbox, agent);
  // Half a minute of waiting for a lock, in the plain build only: the sanitizer build waits for
  // the brief package run below, through the same code.
#ifndef TESSARY_SANITIZED
  const std::map<std::string, std::string> before = managedFiles(sandbox);
  const pid_t longRun = holdDpkgLock(sandbox, 120);
  const RunResult refused = runTessary(sandbox, {"-c"});
  sandbox.stop(longRun);
  EXPECT_EQ(refused.exitCode, 180) << refused.err;
  EXPECT_TRUE(containsText(refused.err, "Cannot run pam-auth-update: process ")) << refused.err;
  EXPECT_TRUE(containsText(refused.err,
                           " holds dpkg's frontend lock /var/lib/dpkg/lock-frontend (a package is being installed or "
                           "removed) and did not let it go within 30 s; try again when it has finished\n"))
      << refused.err;
  EXPECT_EQ(managedFiles(sandbox), before);
#endif

  holdDpkgLock(sandbox, 3);
  const RunResult waited = runTessary(sandbox, {"-c"});
  EXPECT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_FALSE(anyUsesWinbind(managedFiles(sandbox)));
  // pam-auth-update wrote its state after the package run let go.
  const struct stat released = sandbox.statOf("/run/released");
  const struct stat written = sandbox.statOf("/var/lib/pam/auth");
  EXPECT_GT(written.st_mtim.tv_sec * 1000000000LL + written.st_mtim.tv_nsec,
            released.st_mtim.tv_sec * 1000000000LL + released.st_mtim.tv_nsec);
}

// The preview is what the configure run changes on a host whose common files pam-auth-update
// rewrites, and on one where it refuses and tessary edits them; afterwards nothing is pending.
TEST(PamAuthUpdate, ThePreviewIsWhatTheConfigureRunChanges) {
  for (const bool modified : {false, true}) {
    SCOPED_TRACE(modified ? "refused" : "merged");
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareManagedHost(sandbox, agent);
    if (modified) addLocalLineToPrimaryBlock(sandbox);
    expectPreviewIsWhatTheRunChanges(sandbox);
  }
}

}  // namespace
