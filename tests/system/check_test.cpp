// --check: what a configure run would change, shown before it is made, and nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const int CHANGES_PENDING = 185;
const char* const SECRETS = "/opt/zenthra/samba/private/secrets.tdb";

// Every entry of the throwaway root's upper layer (what anything wrote there) with its type,
// size and modification time, the lock file aside.
std::vector<std::string> upperLayer(const Sandbox& sandbox) {
  const kivo::ProcessOutput found =
      kivo::runCapture({"/usr/bin/find", sandbox.tempDir() + "/up", "-printf", "%P %y %s %T@\n"});
  std::vector<std::string> entries;
  for (const std::string& line : lines(found.out))
    if (line.rfind("run ", 0) != 0 && line.rfind("run/tessary.lock ", 0) != 0) entries.push_back(line);
  return entries;
}

// The section of a --check -V report that is the diff of path.
std::string diffOf(const std::string& report, const std::string& path) {
  const std::size_t start = report.find("--- " + path + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = report.find("\nPending: ", start);
  return report.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

TEST(Check, ShowsExactlyWhatTheConfigureRunChangesAndChangesNothing) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  sandbox.writeFile("/srv/nsswitch.before", *sandbox.readFile("/etc/nsswitch.conf"));
  sandbox.writeFile("/srv/common-auth.before", *sandbox.readFile("/etc/pam.d/common-auth"));

  const std::vector<std::string> before = upperLayer(sandbox);
  const RunResult brief = runTessary(sandbox, {"--check"});
  EXPECT_EQ(brief.exitCode, CHANGES_PENDING) << brief.err;
  const RunResult check = runTessary(sandbox, {"--check", "-V"});
  EXPECT_EQ(check.exitCode, CHANGES_PENDING) << check.err;
  EXPECT_EQ(upperLayer(sandbox), before);  // not a file, link or record changed
  for (const char* line :
       {"Pending: change /etc/nsswitch.conf\n", "Pending: change /etc/pam.d/common-auth\n",
        "Pending: change /opt/zenthra/samba/lib/smb.conf\n", "Pending: create /var/quorix/samba/passwd\n",
        "Pending: link /usr/sbin/smbd with a link to /opt/zenthra/samba/sbin/smbd\n",
        "Pending: make /samba-test mode 0777\n", "Action: set a new machine password",
        "A configure run would make the changes above.\n"})
    EXPECT_TRUE(containsText(brief.out, line)) << line << "\n--- in ---\n" << brief.out;
  EXPECT_TRUE(containsText(brief.out, "Pending: write ")) << brief.out;
  EXPECT_FALSE(containsText(brief.out, "\n@@ ")) << brief.out;  // diffs only with -V

  // The configure run makes exactly the changes shown: GNU diff of the files before and after.
  ASSERT_EQ(runTessary(sandbox, {"-c"}).exitCode, 0);
  for (const auto& [path, saved] : {std::pair<std::string, std::string>{"/etc/nsswitch.conf", "/srv/nsswitch.before"},
                                    {"/etc/pam.d/common-auth", "/srv/common-auth.before"}}) {
    const RunResult gnu = sandbox.run({"/usr/bin/diff", "-u", "--label", path, "--label", path, saved, path});
    EXPECT_EQ(diffOf(check.out, path), gnu.out) << path << "\n--- report ---\n" << check.out;
  }

  // Right after the configure run nothing is pending; the password is an action, not a change.
  const RunResult settled = runTessary(sandbox, {"--check"});
  EXPECT_EQ(settled.exitCode, 0) << settled.out << settled.err;
  EXPECT_TRUE(containsText(settled.out, "A configure run would change nothing.\n")) << settled.out;
  EXPECT_FALSE(containsText(settled.out, "Pending:")) << settled.out;
  EXPECT_TRUE(containsText(settled.out, "Action: set a new machine password")) << settled.out;
}

// --json: one document on standard output that holds the same facts as the text.
TEST(Check, TheJsonReportsHoldWhatTheTextSays) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const RunResult text = runTessary(sandbox, {"--check", "-V"});
  const RunResult json = runTessary(sandbox, {"--check", "--json"});
  EXPECT_EQ(json.exitCode, CHANGES_PENDING) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);  // throws, failing the test, when it is not JSON
  EXPECT_EQ(report.at("pending"), true);
  std::string fromJson;
  for (const nlohmann::json& change : report.at("changes")) {
    fromJson += "Pending: " + change.at("description").get<std::string>() + "\n";
    if (change.contains("diff")) fromJson += change.at("diff").get<std::string>();
    if (change.at("kind") == "link") {
      EXPECT_EQ(change.at("path").get<std::string>().rfind("/usr/", 0), 0U);
    }
  }
  for (const nlohmann::json& other : report.at("otherChanges"))
    fromJson += "Pending: " + other.get<std::string>() + "\n";
  for (const nlohmann::json& action : report.at("actions")) fromJson += "Action: " + action.get<std::string>() + "\n";
  EXPECT_EQ(fromJson + "A configure run would make the changes above.\n", text.out);

  const RunResult interop = runTessary(sandbox, {"-i", "--json"});
  ASSERT_EQ(interop.exitCode, 0) << interop.err;
  const nlohmann::json facts = nlohmann::json::parse(interop.out);
  const RunResult lines = runTessary(sandbox, {"-i"});
  for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
           {"Quorix Realm                 = ", facts.at("quorix").at("realm")},
           {"Quorix NTLM Domain           = ", facts.at("quorix").at("ntlmDomain")},
           {"Samba Version                = ", facts.at("samba").at("version")},
           {"Samba NetBIOS Name           = ", facts.at("samba").at("netbiosName")},
           {"Samba Version Supported      = ", facts.at("interop").at("sambaVersionSupported") ? "yes" : "no"}})
    EXPECT_TRUE(containsText(lines.out, label + value + "\n")) << label << value << "\n--- in ---\n" << lines.out;
  EXPECT_EQ(facts.at("quorix").at("realm"), "EXAMPLE.COM");

  // --check previews a configure run or a restore only.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--check", "-i"}, {"-E", "--check"}, {"--check", "-p"}, {"-s", "--check"}, {"--check", "-o"}}) {
    const RunResult refused = runTessary(sandbox, args);
    EXPECT_EQ(refused.exitCode, 7) << args[0] << " " << args[1];
    EXPECT_TRUE(containsText(refused.err, "--check goes with -c or -r only.")) << refused.err;
  }
}

// Every operation gives its result as one JSON object with --json; --check -c is the preview
// of the configure run and --check -r that of the restore.
TEST(Check, ResultsOfEveryOperationAndThePreviewOfARestore) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  EXPECT_EQ(runTessary(sandbox, {"--check", "-c"}).exitCode, 185);
  EXPECT_EQ(runTessary(sandbox, {"-c", "--check"}).exitCode, 185);

  const RunResult configured = runTessary(sandbox, {"-c", "--json"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  const nlohmann::json result = nlohmann::json::parse(configured.out);
  EXPECT_EQ(result.at("version"), 1);
  EXPECT_EQ(result.at("operation"), "configure");
  EXPECT_EQ(result.at("exitCode"), 0);
  const std::vector<std::string> changed = result.at("changed");
  const std::vector<std::string> backups = result.at("backups");
  for (const char* path : {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/etc/quorix/quorix.conf"}) {
    EXPECT_NE(std::find(changed.begin(), changed.end(), path), changed.end()) << path << "\n" << configured.out;
    EXPECT_NE(std::find(backups.begin(), backups.end(), std::string(path) + ".pre_tessary"), backups.end())
        << path << "\n"
        << configured.out;
  }
  for (const std::string& backup : backups) {
    EXPECT_EQ(std::find(changed.begin(), changed.end(), backup), changed.end()) << backup;
    EXPECT_TRUE(sandbox.exists(backup)) << backup;
  }
  EXPECT_GT(result.at("export").at("users").get<int>(), 0) << configured.out;
  EXPECT_FALSE(result.at("warnings").empty()) << configured.out;

  // The preview of the restore names what would come back and changes nothing.
  const std::string nsswitch = sandbox.readFile("/etc/nsswitch.conf").value_or("");
  const RunResult preview = runTessary(sandbox, {"--check", "-r"});
  EXPECT_EQ(preview.exitCode, 185) << preview.err;
  EXPECT_TRUE(containsText(preview.out, "Pending: change /etc/nsswitch.conf\n")) << preview.out;
  EXPECT_EQ(sandbox.readFile("/etc/nsswitch.conf"), nsswitch);
  EXPECT_TRUE(sandbox.exists("/etc/nsswitch.conf.pre_tessary"));

  const RunResult restored = runTessary(sandbox, {"-r", "--json"});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  const nlohmann::json undone = nlohmann::json::parse(restored.out);
  EXPECT_EQ(undone.at("operation"), "restore");
  const std::vector<std::string> back = undone.at("changed");
  EXPECT_NE(std::find(back.begin(), back.end(), "/etc/nsswitch.conf"), back.end()) << restored.out;
  EXPECT_FALSE(sandbox.exists("/etc/nsswitch.conf.pre_tessary"));
}

// Each kind of drift after a configure run is found, with the pending code.
TEST(Check, FindsEveryKindOfDriftAfterAConfigureRun) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  ASSERT_EQ(runTessary(sandbox, {"-c"}).exitCode, 0);
  ASSERT_EQ(runTessary(sandbox, {"--check"}).exitCode, 0);
  const std::string nsswitch = *sandbox.readFile("/etc/nsswitch.conf");
  const std::string commonAuth = *sandbox.readFile("/etc/pam.d/common-auth");
  const std::string agentConfig = *sandbox.readFile("/etc/quorix/quorix.conf");
  const struct {
    const char* what;
    std::string drift;  // shell commands in the throwaway root
    std::string shown;
    std::string undo;
  } cases[] = {
      {"winbind back in nsswitch.conf", "sed -i 's/^passwd:.*/passwd: files winbind/' /etc/nsswitch.conf",
       "Pending: change /etc/nsswitch.conf\n", "cp /srv/saved /etc/nsswitch.conf"},
      {"winbind back in a PAM file", "echo 'auth sufficient pam_winbind.so' >> /etc/pam.d/common-auth",
       "Pending: change /etc/pam.d/common-auth\n", "cp /srv/saved /etc/pam.d/common-auth"},
      {"a command link replaced by a binary", "rm /usr/bin/smbclient && printf 'binary\\n' > /usr/bin/smbclient",
       "Pending: replace /usr/bin/smbclient with a link to /opt/zenthra/samba/bin/smbclient\n",
       "rm /usr/bin/smbclient && ln -s /opt/zenthra/samba/bin/smbclient /usr/bin/smbclient"},
      {"the base path taken out of quorix.conf", "sed -i '/^samba.base.path/d' /etc/quorix/quorix.conf",
       "Pending: change /etc/quorix/quorix.conf\n", "cp /srv/saved /etc/quorix/quorix.conf"},
      {"pam-auth-update --force putting pam_winbind back",
       "mkdir -p /var/lib/pam && DEBIAN_FRONTEND=noninteractive pam-auth-update --force && "
       "grep -q pam_winbind /etc/pam.d/common-auth",
       "Pending: disable pam-auth-update's winbind profile (/usr/sbin/pam-auth-update --disable winbind, rewriting "
       "/etc/pam.d/common-* and its state under /var/lib/pam)\n",
       ""},
      {"a SID record removed", std::string("tdbtool ") + SECRETS + " delete SECRETS/SID/EXAMPLE",
       "Pending: write 1 of the ", ""},
  };
  sandbox.writeFile("/srv/saved", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = containsText(c.undo, "nsswitch")      ? nsswitch
                             : containsText(c.undo, "common-auth") ? commonAuth
                                                                   : agentConfig;
    sandbox.writeFile("/srv/saved", file);
    const RunResult drifted = sandbox.shell(c.drift);
    ASSERT_EQ(drifted.exitCode, 0) << drifted.out << drifted.err;
    const RunResult r = runTessary(sandbox, {"--check"});
    EXPECT_EQ(r.exitCode, CHANGES_PENDING) << r.out << r.err;
    EXPECT_TRUE(containsText(r.out, c.shown)) << r.out;
    if (!c.undo.empty()) {
      ASSERT_EQ(sandbox.shell(c.undo).exitCode, 0);
    }
  }
}

// A preview only looks: it opens no command for writing, so a read-only /usr/bin (where Debian's
// net stands) gives it no warning.
TEST(Check, APreviewOpensNoCommandForWriting) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const RunResult readOnly = sandbox.shell("mount --bind /usr/bin /usr/bin && mount -o remount,bind,ro /usr/bin");
  ASSERT_EQ(readOnly.exitCode, 0) << readOnly.err;
  const RunResult check = runTessary(sandbox, {"--check", "-V"});
  EXPECT_EQ(check.exitCode, 185) << check.err;
  EXPECT_FALSE(containsText(check.err, "Unable to open file")) << check.err;
  EXPECT_TRUE(containsText(check.out, "Pending: replace /usr/bin/net with a link to ")) << check.out;
}

// What the preview lists is what the configure run then changes, and after it nothing is
// pending: on the sample host, and with PAM files outside /etc/pam.d and an administrator's
// global settings in smb.conf.
TEST(Check, ThePreviewIsWhatTheConfigureRunChanges) {
  const std::vector<std::pair<const char*, std::function<void(Sandbox&)>>> shapes = {
      {"the sample host", [](Sandbox&) {}},
      {"a vendor service and an include outside /etc/pam.d",
       [](Sandbox& sandbox) {
         sandbox.makeDir("/usr/lib/pam.d", 0755);
         sandbox.writeFile("/usr/lib/pam.d/ftp",
                           "auth [success=1 default=ignore] pam_unix.so\nauth requisite pam_winbind.so\n"
                           "auth required pam_permit.so\n",
                           0644);
         sandbox.makeDir("/etc/security/pam-local", 0755);
         sandbox.writeFile("/etc/security/pam-local/ad-auth",
                           "auth sufficient pam_unix.so\nauth required pam_winbind.so use_first_pass\n", 0644);
         sandbox.writeFile("/etc/pam.d/vpn", "auth include /etc/security/pam-local/ad-auth\n", 0644);
       }},
      {"an administrator's access rules and share defaults in smb.conf",
       [](Sandbox& sandbox) {
         const std::string smbConf = "/opt/zenthra/samba/lib/smb.conf";
         std::string text = ADMIN_SMB_CONF;
         text.insert(text.find("[projects]"),
                     "[global]\n   hosts allow = 10.0.0.0/8 \\\n      192.168.1.0/24\n"
                     "   create mask = 0660\n   veto files = /*.tmp/\n\n");
         sandbox.writeFile(smbConf, text, 0644);
       }},
  };
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    shape(sandbox);
    expectPreviewIsWhatTheRunChanges(sandbox);
  }
}

}  // namespace

namespace tessary_test {

namespace {

// Backups and the secrets database: the preview names them among its other changes, or with
// the change they are made for.
bool comparedPath(const std::string& path) {
  const auto endsWith = [&](const std::string& end) {
    return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
  };
  const bool stampedCopy = path.find("/smb.conf-") != std::string::npos;
  return !endsWith(".pre_tessary") && !endsWith("/secrets.tdb") && !stampedCopy;
}

}  // namespace

void expectPreviewIsWhatTheRunChanges(const Sandbox& sandbox) {
  const RunResult preview = runTessary(sandbox, {"--check", "--json"});
  ASSERT_EQ(preview.exitCode, 185) << preview.err << preview.out;
  const nlohmann::json report = nlohmann::json::parse(preview.out);
  std::set<std::string> foretold;
  for (const nlohmann::json& change : report.at("changes")) {
    const std::string path = change.at("path");
    if (comparedPath(path)) foretold.insert(path);
  }
  // pam-auth-update's own rewrite is foretold as one change: its common-* files and its state.
  // The test share's directory is foretold among the other changes, made or given its mode.
  bool byPamAuthUpdate = false;
  for (const nlohmann::json& other : report.at("otherChanges")) {
    const std::string text = other.get<std::string>();
    byPamAuthUpdate = byPamAuthUpdate || text.rfind("disable pam-auth-update's", 0) == 0;
    if (text == "make /samba-test mode 0777" || text == "give /samba-test mode 0777") foretold.insert("/samba-test");
  }
  const RunResult run = runTessary(sandbox, {"-c", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  std::set<std::string> changed;
  for (const nlohmann::json& entry : result.at("changed")) {
    const std::string path = entry.get<std::string>();
    const bool pamAuthUpdates = path.rfind("/etc/pam.d/common-", 0) == 0 || path.rfind("/var/lib/pam/", 0) == 0;
    if (comparedPath(path) && !(byPamAuthUpdate && pamAuthUpdates)) changed.insert(path);
  }
  EXPECT_EQ(foretold, changed) << "--- the preview:\n" << preview.out << "--- the run:\n" << run.out;
  const RunResult settled = runTessary(sandbox, {"--check"});
  EXPECT_EQ(settled.exitCode, 0) << settled.out << settled.err;
}

}  // namespace tessary_test
