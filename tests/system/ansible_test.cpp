// The Ansible collection as a fleet meets it: Debian's ansible-playbook runs the role and the
// module against several throwaway roots, each a sample file server (an inventory host reached
// through tests/ansible/connection_plugins/sandbox.py, which joins the root's namespaces).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/system/ansible_fleet.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string SOURCE = TESSARY_SOURCE_DIR;
const char* const SECRETS = "/opt/zenthra/samba/private/secrets.tdb";

struct PlayResult {
  int status = -1;
  nlohmann::json report;  // the report of tests/ansible/callback_plugins/results.py
  std::string output;     // standard error (and standard output when it is not JSON)
};

// The play on the fleet, its report read.
PlayResult play(const AnsibleFleet& fleet, const std::string& playbook, const std::string& options) {
  const AnsibleFleet::Run run = fleet.play(playbook, options);
  PlayResult result;
  result.status = run.status;
  result.output = run.err;
  try {
    result.report = nlohmann::json::parse(run.out);
  } catch (const nlohmann::json::exception&) {
    result.output += run.out;
  }
  return result;
}

const std::string PLAY = SOURCE + "/tests/ansible/play.yml";
const std::string PROGRAM = std::string("-e tessary_executable=") + TESSARY_BINARY;

// The result of the role's tessary task on a host, from the report of tests/ansible/callback_plugins/results.py.
nlohmann::json tessaryTask(const PlayResult& result, const std::string& host) {
  for (const auto& play : result.report.at("plays"))
    for (const auto& task : play.at("tasks"))
      if (containsText(task.at("task").at("name").get<std::string>(), ": Run tessary") &&
          task.at("hosts").contains(host))
        return task.at("hosts").at(host);
  return nlohmann::json::object();
}

nlohmann::json stats(const PlayResult& result, const std::string& host) { return result.report.at("stats").at(host); }

// The files a configure run changes on the sample host, for comparing states.
std::vector<std::string> systemFiles(const Sandbox& root) {
  std::vector<std::string> files;
  for (const char* path : {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/etc/quorix/quorix.conf", SECRETS})
    files.push_back(describePath(root, path));
  return files;
}

TEST(Ansible, FleetIsPreviewedConfiguredOnceAndRestored) {
#ifdef TESSARY_SANITIZED
  GTEST_SKIP() << "the plain build rolls the fleet out: Ansible's part is the same, and the sanitizer build runs "
                  "every operation of tessary's in tests of its own";
#endif
  AnsibleFleet fleet(3, true);
  const std::vector<std::string> original = systemFiles(fleet.host(0));

  // The example rollout previews every host first: one whose preview fails stops it before any
  // host is changed.
  const PlayResult rollout = play(fleet, SOURCE + "/ansible/playbooks/rollout.yml", PROGRAM);
  EXPECT_EQ(rollout.status, 2) << rollout.output;
  EXPECT_EQ(stats(rollout, "fs3").at("failures"), 1) << rollout.report.dump(2);
  EXPECT_EQ(systemFiles(fleet.host(0)), original);
  EXPECT_EQ(systemFiles(fleet.host(1)), systemFiles(fleet.host(0)));

  // Check mode with diffs: what would change, nothing changed.
  const PlayResult preview = play(fleet, PLAY, PROGRAM + " --check --diff");
  EXPECT_EQ(preview.status, 2) << preview.output;  // the host whose agent is down fails
  for (const std::string host : {"fs1", "fs2"}) {
    const nlohmann::json task = tessaryTask(preview, host);
    EXPECT_EQ(stats(preview, host).at("failures"), 0) << task.dump(2);
    EXPECT_EQ(task.value("changed", false), true) << task.dump(2);
    EXPECT_EQ(task.value("rc", 0), 185) << task.dump(2);
    EXPECT_EQ(task.value("pending", false), true) << task.dump(2);
    std::string diffs;
    for (const auto& diff : task.value("diff", nlohmann::json::array())) diffs += diff.value("prepared", "");
    EXPECT_TRUE(containsText(diffs, "--- /etc/nsswitch.conf")) << diffs;
    EXPECT_TRUE(containsText(diffs, "\n-passwd:         files winbind\n")) << diffs;
    EXPECT_TRUE(containsText(diffs, "\n+passwd:         files \n")) << diffs;
    EXPECT_TRUE(containsText(diffs, "--- /etc/pam.d/common-auth")) << diffs;
    EXPECT_TRUE(containsText(diffs, "+#auth\t[success=1 default=ignore]\tpam_winbind.so")) << diffs;
  }
  EXPECT_EQ(systemFiles(fleet.host(0)), original);
  const nlohmann::json down = tessaryTask(preview, "fs3");
  EXPECT_EQ(down.value("failed", false), true) << down.dump(2);
  EXPECT_EQ(down.value("rc", 0), 13) << down.dump(2);
  EXPECT_TRUE(containsText(down.value("msg", ""), "(exit code 13)")) << down.dump(2);

  // The preview alone changes nothing, so it reports no change: what is pending it says in
  // pending and changed_paths.
  const PlayResult checked = play(fleet, PLAY, PROGRAM + " --limit fs1 -e tessary_state=checked");
  EXPECT_EQ(checked.status, 0) << checked.output;
  const nlohmann::json preview1 = tessaryTask(checked, "fs1");
  EXPECT_EQ(stats(checked, "fs1").at("changed"), 0) << preview1.dump(2);
  EXPECT_EQ(preview1.value("changed", true), false) << preview1.dump(2);
  EXPECT_EQ(preview1.value("pending", false), true) << preview1.dump(2);
  EXPECT_EQ(preview1.value("rc", 0), 185) << preview1.dump(2);
  EXPECT_TRUE(containsText(preview1.value("changed_paths", nlohmann::json::array()).dump(), "\"/etc/nsswitch.conf\""))
      << preview1.dump(2);
  EXPECT_EQ(systemFiles(fleet.host(0)), original);

  // The first play configures the hosts whose agent runs; the other fails on its own.
  const PlayResult first = play(fleet, PLAY, PROGRAM);
  EXPECT_EQ(first.status, 2) << first.output;
  for (const std::string host : {"fs1", "fs2"}) {
    EXPECT_EQ(stats(first, host).at("failures"), 0) << first.report.dump(2);
    EXPECT_EQ(tessaryTask(first, host).value("changed", false), true) << first.report.dump(2);
    EXPECT_EQ(tessaryTask(first, host).value("rc", -1), 0) << first.report.dump(2);
  }
  EXPECT_EQ(stats(first, "fs3").at("failures"), 1);
  EXPECT_TRUE(containsText(*fleet.host(0).readFile("/etc/nsswitch.conf"), "\npasswd:         files \n"));
  const std::vector<std::string> configured = systemFiles(fleet.host(0));
  // Every backup the run made is named, and is there: the edited files' copies, smb.conf's
  // time-stamped copy and the command moved aside.
  const nlohmann::json backups = tessaryTask(first, "fs1").value("backups", nlohmann::json::array());
  for (const std::string expected : {"/etc/nsswitch.conf.pre_tessary", "/etc/pam.d/common-auth.pre_tessary",
                                     "/etc/quorix/quorix.conf.pre_tessary", "/usr/bin/net.pre_tessary"})
    EXPECT_NE(std::find(backups.begin(), backups.end(), expected), backups.end()) << expected << backups.dump(2);
  std::size_t smbConfCopies = 0;
  for (const auto& backup : backups) {
    const std::string path = backup.get<std::string>();
    EXPECT_TRUE(fleet.host(0).exists(path)) << path;
    smbConfCopies += containsText(path, "/smb.conf-") ? 1 : 0;
  }
  EXPECT_EQ(smbConfCopies, 1u) << backups.dump(2);

  // The interop report, as a result and as a fact.
  const PlayResult info = play(fleet, SOURCE + "/tests/ansible/info.yml", PROGRAM + " --limit fs1");
  EXPECT_EQ(info.status, 0) << info.output << info.report.dump(2);
  EXPECT_EQ(info.report.at("plays").at(0).at("tasks").at(0).at("hosts").at("fs1").at("report").at("quorix").at("realm"),
            "EXAMPLE.COM")
      << info.report.dump(2);

  // The second play changes nothing, the machine password included.
  const PlayResult second = play(fleet, PLAY, PROGRAM + " --limit fs1,fs2");
  EXPECT_EQ(second.status, 0) << second.output;
  for (const std::string host : {"fs1", "fs2"}) {
    EXPECT_EQ(stats(second, host).at("changed"), 0) << second.report.dump(2);
    EXPECT_EQ(stats(second, host).at("failures"), 0) << second.report.dump(2);
  }
  EXPECT_EQ(systemFiles(fleet.host(0)), configured);

  // Check mode of a restore predicts it, and changes nothing.
  const std::string RESTORE = PROGRAM + " --limit fs1 -e tessary_state=restored";
  const PlayResult wouldRestore = play(fleet, PLAY, RESTORE + " --check");
  EXPECT_EQ(wouldRestore.status, 0) << wouldRestore.output;
  EXPECT_EQ(tessaryTask(wouldRestore, "fs1").value("changed", false), true) << wouldRestore.report.dump(2);
  EXPECT_FALSE(tessaryTask(wouldRestore, "fs1").value("restore_pending", nlohmann::json::array()).empty())
      << wouldRestore.report.dump(2);
  EXPECT_EQ(systemFiles(fleet.host(0)), configured);

  // Restored: the original files back, each named.
  const PlayResult restored = play(fleet, PLAY, RESTORE);
  EXPECT_EQ(restored.status, 0) << restored.output;
  const nlohmann::json restore = tessaryTask(restored, "fs1");
  EXPECT_EQ(restore.value("changed", false), true) << restore.dump(2);
  EXPECT_EQ(restore.value("rc", -1), 0) << restore.dump(2);
  const nlohmann::json paths = restore.value("restored_paths", nlohmann::json::array());
  for (const std::string expected : {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/etc/quorix/quorix.conf"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected << restore.dump(2);
  EXPECT_GE(restore.value("restored", 0), 3) << restore.dump(2);
  const std::vector<std::string> back = systemFiles(fleet.host(0));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i], original[i]);
  // Restoring again finds nothing: no change predicted or made, and no failure.
  for (const std::string mode : {" --check", ""}) {
    const PlayResult again = play(fleet, PLAY, RESTORE + mode);
    EXPECT_EQ(again.status, 0) << mode << again.output << again.report.dump(2);
    EXPECT_EQ(tessaryTask(again, "fs1").value("changed", true), false) << mode << again.report.dump(2);
    EXPECT_NE(tessaryTask(again, "fs1").value("rc", 185), 185) << mode << again.report.dump(2);
  }
}

// Ansible's own judges of a collection, as a release would face them: ansible-lint's
// production profile and validate-modules (documentation, argument specs, return values).
TEST(Ansible, CollectionPassesAnsibleLintAndValidateModules) {
  AnsibleFleet fleet(0, false);
  const AnsibleFleet::Run checked = fleet.checkCollection();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "");
}

TEST(Ansible, DocumentationRenders) {
  AnsibleFleet fleet(0, false);
  for (const std::string plugin : {"tessary.fileserver.tessary", "tessary.fileserver.tessary_info"}) {
    const AnsibleFleet::Run doc = fleet.doc(plugin);
    EXPECT_EQ(doc.status, 0) << doc.err;
    EXPECT_TRUE(containsText(doc.out, "EXAMPLES:")) << doc.out;
    EXPECT_TRUE(containsText(doc.out, "RETURN VALUES:")) << doc.out;
  }
  const AnsibleFleet::Run role = fleet.doc("-t role tessary.fileserver.tessary");
  EXPECT_EQ(role.status, 0) << role.err;
  EXPECT_TRUE(containsText(role.out, "tessary_state")) << role.out;
}

}  // namespace
