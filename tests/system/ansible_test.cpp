// The Ansible collection as a fleet meets it: Debian's ansible-playbook runs the role and the
// module against several throwaway roots, each a sample file server (an inventory host reached
// through tests/ansible/connection_plugins/sandbox.py, which joins the root's namespaces).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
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
  std::string shown;      // what Ansible showed: its standard output
  std::string output;     // standard output and error, for failure messages
};

// The play on the fleet, its report read.
PlayResult play(const AnsibleFleet& fleet, const std::string& playbook, const std::string& options) {
  const AnsibleFleet::Run run = fleet.play(playbook, options);
  PlayResult result;
  result.status = run.status;
  result.shown = run.out;
  result.output = run.out + run.err;
  try {
    result.report = nlohmann::json::parse(run.report);
  } catch (const nlohmann::json::exception&) {
    result.output += "\nno report: " + run.report;
    result.report = {{"plays", nlohmann::json::array()}, {"stats", nlohmann::json::object()}};
  }
  return result;
}

const std::string PLAY = SOURCE + "/tests/ansible/play.yml";
const std::string ROLLOUT = SOURCE + "/ansible/playbooks/rollout.yml";
const std::string PROGRAM = std::string("-e tessary_executable=") + TESSARY_BINARY;

// The result of the role's tessary task on a host, from the report of
// tests/ansible/callback_plugins/results.py: of the play named, or of the first that ran it.
nlohmann::json tessaryTask(const PlayResult& result, const std::string& host, const std::string& inPlay = "") {
  for (const auto& play : result.report.at("plays"))
    if (inPlay.empty() || play.at("name") == inPlay)
      for (const auto& task : play.at("tasks"))
        if (containsText(task.at("task").at("name").get<std::string>(), ": Run tessary") &&
            task.at("hosts").contains(host))
          return task.at("hosts").at(host);
  return nlohmann::json::object();
}

nlohmann::json stats(const PlayResult& result, const std::string& host) {
  return result.report.at("stats").value(host, nlohmann::json::object());
}

// The rollout's plays.
const std::string PREVIEW_PLAY = "Preview every file server";
const std::string CONFIGURE_PLAY = "Configure the file servers in batches";

// The hosts a play ran any task on.
std::set<std::string> hostsOf(const PlayResult& result, const std::string& playName) {
  std::set<std::string> hosts;
  for (const auto& play : result.report.at("plays"))
    if (play.at("name") == playName)
      for (const auto& task : play.at("tasks"))
        for (const auto& [host, outcome] : task.at("hosts").items())
          if (!outcome.value("skipped", false)) hosts.insert(host);
  return hosts;
}

// The files a configure run changes on the sample host, for comparing states.
std::vector<std::string> systemFiles(const Sandbox& root) {
  std::vector<std::string> files;
  for (const char* path : {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/etc/quorix/quorix.conf", SECRETS})
    files.push_back(describePath(root, path));
  return files;
}

// What is at path on the machine itself (below every root), as describePath says it of a root.
std::string describeMachinePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::ostringstream text;
  text << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    text << "link -> " << target.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    text << "directory";
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.size() <= 2048 && content.find('\0') == std::string::npos)
      text << "file \"" << content << "\"";
    else
      text << "file of " << content.size() << " bytes, hash " << std::hash<std::string>()(content);
  } else {
    text << "special file";
  }
  return text.str();
}

// Every path of a root that is not the machine's own as it is (its overlay's upper layer: what
// was written, made or removed there), each described as the root sees it.
using HostFiles = std::map<std::string, std::string>;
void addFiles(const Sandbox& root, const std::string& upper, const std::string& path, HostFiles& files) {
  DIR* listing = ::opendir((upper + path).c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string inside = path + "/" + name;
    files[inside] = describePath(root, inside);
    struct stat st {};
    if (::lstat((upper + inside).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) addFiles(root, upper, inside, files);
  }
}
HostFiles hostFiles(const Sandbox& root) {
  HostFiles files;
  addFiles(root, root.tempDir() + "/up", "", files);
  return files;
}

// What differs between two states of a root, one line a path. A path that is in only one of them
// was the machine's own in the other (a directory that only had an entry made and removed again
// is in the upper layer, the same as the machine's). Two paths are no change of a run's: the run
// lock, which every run of tessary takes, its preview included (its content is the last run's
// process ID), and Ansible's own remote_tmp (~/.ansible/tmp, empty: Ansible makes it to put a
// file on a host and keeps it).
std::string differences(const HostFiles& before, const HostFiles& after) {
  const std::set<std::string> aside = {"/run/tessary.lock", "/root/.ansible", "/root/.ansible/tmp"};
  std::set<std::string> paths;
  for (const auto& [path, what] : before) paths.insert(path);
  for (const auto& [path, what] : after) paths.insert(path);
  std::string text;
  for (const std::string& path : paths) {
    if (aside.count(path) != 0) continue;
    const auto was = before.find(path), is = after.find(path);
    const std::string from = was != before.end() ? was->second : describeMachinePath(path);
    const std::string to = is != after.end() ? is->second : describeMachinePath(path);
    if (from != to) text += path + ": " + from + " -> " + to + "\n";
  }
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The README's rollout over three new hosts (tessary not installed): previewed with the
// package's own program, stopped by a host whose agent is down before any host changed; then,
// every agent up, shown in check mode, rolled out, and rolled out again with nothing to do. The
// module's results along the way: a preview, a configure run that fails and is rolled back, a
// run that configures, the interop report, and restores.
TEST(Ansible, FleetRolloutPreviewsEveryHostConfiguresOnceAndRestores) {
#ifdef TESSARY_SANITIZED
  GTEST_SKIP() << "the plain build rolls the fleet out: Ansible's part is the same, and the sanitizer build runs "
                  "every operation of tessary's in tests of its own";
#endif
  AnsibleFleet fleet(3, true);
  const std::string PACKAGE = "-e tessary_package=" + fleet.package();
  const std::vector<std::string> HOSTS = {"fs1", "fs2", "fs3"};
  std::vector<HostFiles> before;
  for (std::size_t i = 0; i < HOSTS.size(); ++i) before.push_back(hostFiles(fleet.host(i)));
  const std::vector<std::string> original = systemFiles(fleet.host(0));

  // fs3's agent is down: its preview fails, which stops the rollout before any host is changed.
  // The preview ran the package's program on every host, and left nothing behind.
  const PlayResult stopped = play(fleet, ROLLOUT, PACKAGE);
  EXPECT_EQ(stopped.status, 2) << stopped.output;
  EXPECT_EQ(hostsOf(stopped, CONFIGURE_PLAY), std::set<std::string>()) << stopped.report.dump(2);
  for (std::size_t i = 0; i < HOSTS.size(); ++i)
    EXPECT_EQ(differences(before[i], hostFiles(fleet.host(i))), "") << HOSTS[i];
  const nlohmann::json down = tessaryTask(stopped, "fs3");
  EXPECT_EQ(down.value("failed", false), true) << down.dump(2);
  EXPECT_EQ(down.value("rc", 0), 13) << down.dump(2);
  // The package's program, from the directory it was unpacked into (gone again, as above).
  EXPECT_TRUE(std::regex_match(down.value("cmd", ""),
                               std::regex("/tmp/tessary-preview-[^/]+/root/usr/sbin/tessary --check --json")))
      << down.dump(2);
  // tessary's own message: the last line it writes on standard error.
  const RunResult direct = fleet.host(2).run({TESSARY_BINARY, "--check", "--json"});
  ASSERT_EQ(direct.exitCode, 13) << direct.err;
  EXPECT_EQ(down.value("msg", ""), lines(direct.err).back()) << down.dump(2);
  EXPECT_TRUE(containsText(stopped.shown, "fatal: [fs3]: FAILED!")) << stopped.shown;
  EXPECT_EQ(stats(stopped, "fs3").value("failures", -1), 1) << stopped.report.dump(2);
  for (const std::string host : {"fs1", "fs2"}) {
    const nlohmann::json task = tessaryTask(stopped, host);
    EXPECT_EQ(task.value("rc", 0), 185) << task.dump(2);
    EXPECT_EQ(task.value("pending", false), true) << task.dump(2);
    // The recap counts the preview's prediction, nothing else.
    EXPECT_EQ(stats(stopped, host).value("changed", -1), 1) << stopped.report.dump(2);
  }

  // With every agent up, --check --diff shows each host's diffs once, and changes nothing.
  fleet.agent(2).start();
  before[2] = hostFiles(fleet.host(2));
  const PlayResult preview = play(fleet, ROLLOUT, PACKAGE + " --check --diff");
  EXPECT_EQ(preview.status, 0) << preview.output;
  for (const std::string& host : HOSTS) {
    const nlohmann::json task = tessaryTask(preview, host);
    EXPECT_EQ(task.value("changed", false), true) << task.dump(2);
    EXPECT_EQ(task.value("rc", 0), 185) << task.dump(2);
    EXPECT_EQ(stats(preview, host).value("changed", -1), 1) << preview.report.dump(2);
    std::string diffs;
    for (const auto& diff : task.value("diff", nlohmann::json::array())) diffs += diff.value("prepared", "");
    EXPECT_TRUE(containsText(diffs, "--- /etc/nsswitch.conf")) << diffs;
    EXPECT_TRUE(containsText(diffs, "\n-passwd:         files winbind\n")) << diffs;
    EXPECT_TRUE(containsText(diffs, "\n+passwd:         files \n")) << diffs;
    EXPECT_TRUE(containsText(diffs, "--- /etc/pam.d/common-auth")) << diffs;
    EXPECT_TRUE(containsText(diffs, "+#auth\t[success=1 default=ignore]\tpam_winbind.so")) << diffs;
  }
  EXPECT_EQ(occurrences(preview.shown, "--- /etc/nsswitch.conf\n"), HOSTS.size()) << preview.shown;
  EXPECT_EQ(occurrences(preview.shown, "--- /etc/pam.d/common-auth\n"), HOSTS.size()) << preview.shown;
  EXPECT_EQ(hostsOf(preview, CONFIGURE_PLAY), std::set<std::string>()) << preview.report.dump(2);
  for (std::size_t i = 0; i < HOSTS.size(); ++i)
    EXPECT_EQ(differences(before[i], hostFiles(fleet.host(i))), "") << HOSTS[i];

  // The preview alone (state checked) changes nothing, so it reports no change: what is pending
  // it says in pending and changed_paths.
  const PlayResult checked = play(fleet, PLAY, PROGRAM + " --limit fs1 -e tessary_state=checked");
  EXPECT_EQ(checked.status, 0) << checked.output;
  const nlohmann::json preview1 = tessaryTask(checked, "fs1");
  EXPECT_EQ(stats(checked, "fs1").value("changed", -1), 0) << preview1.dump(2);
  EXPECT_EQ(preview1.value("changed", true), false) << preview1.dump(2);
  EXPECT_EQ(preview1.value("pending", false), true) << preview1.dump(2);
  EXPECT_EQ(preview1.value("rc", 0), 185) << preview1.dump(2);
  EXPECT_TRUE(containsText(preview1.value("changed_paths", nlohmann::json::array()).dump(), "\"/etc/nsswitch.conf\""))
      << preview1.dump(2);
  EXPECT_EQ(systemFiles(fleet.host(0)), original);

  // A configure run that fails in the middle (smb.conf's directory read-only) is rolled back: the
  // task fails with tessary's code and message, how many changes were put back, and no backup
  // that is not there.
  ASSERT_TRUE(makeReadOnly(fleet.host(0), "/opt/zenthra/samba/lib"));
  const HostFiles readOnly = hostFiles(fleet.host(0));
  const PlayResult failed = play(fleet, PLAY, PROGRAM + " --limit fs1");
  EXPECT_EQ(failed.status, 2) << failed.output;
  const nlohmann::json failure = tessaryTask(failed, "fs1");
  EXPECT_EQ(failure.value("failed", false), true) << failure.dump(2);
  EXPECT_EQ(failure.value("rc", 0), 178) << failure.dump(2);
  EXPECT_EQ(failure.value("msg", "").rfind("Backup of /opt/zenthra/samba/lib/smb.conf to ", 0), 0u) << failure.dump(2);
  EXPECT_GE(failure.value("rolled_back", 0), 4) << failure.dump(2);
  EXPECT_EQ(failure.value("changed", true), false) << failure.dump(2);
  EXPECT_EQ(failure.value("changed_paths", nlohmann::json()), nlohmann::json::array()) << failure.dump(2);
  for (const auto& backup : failure.value("backups", nlohmann::json::array()))
    EXPECT_TRUE(fleet.host(0).exists(backup.get<std::string>())) << backup;
  EXPECT_EQ(differences(readOnly, hostFiles(fleet.host(0))), "");
  ASSERT_EQ(fleet.host(0).run({"/bin/umount", "/opt/zenthra/samba/lib"}).exitCode, 0);
  EXPECT_EQ(systemFiles(fleet.host(0)), original);

  // The rollout for real installs the package and configures every host; without -v it shows
  // how many paths changed on each.
  const PlayResult first = play(fleet, ROLLOUT, PACKAGE);
  EXPECT_EQ(first.status, 0) << first.output;
  for (std::size_t i = 0; i < HOSTS.size(); ++i) {
    const nlohmann::json task = tessaryTask(first, HOSTS[i], CONFIGURE_PLAY);
    EXPECT_EQ(stats(first, HOSTS[i]).value("failures", -1), 0) << first.report.dump(2);
    EXPECT_EQ(task.value("changed", false), true) << task.dump(2);
    EXPECT_EQ(task.value("rc", -1), 0) << task.dump(2);
    EXPECT_TRUE(fleet.host(i).exists("/var/lib/dpkg/info/tessary.list")) << HOSTS[i];
    EXPECT_TRUE(containsText(*fleet.host(i).readFile("/etc/nsswitch.conf"), "\npasswd:         files \n"));
    const nlohmann::json paths = task.value("changed_paths", nlohmann::json::array());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/etc/nsswitch.conf"), paths.end()) << task.dump(2);
    const std::string count = std::to_string(paths.size()) + " paths changed: ";
    EXPECT_EQ(task.value("msg", "").rfind(count, 0), 0u) << task.dump(2);
    EXPECT_TRUE(containsText(first.shown, "ok: [" + HOSTS[i] + "] => {\n    \"msg\": \"" + count)) << first.shown;
  }
  const std::vector<std::string> configured = systemFiles(fleet.host(0));
  // Every backup the run made is named, and is there: the edited files' copies, smb.conf's
  // time-stamped copy and the command moved aside.
  const nlohmann::json backups = tessaryTask(first, "fs1", CONFIGURE_PLAY).value("backups", nlohmann::json::array());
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

  // The second rollout changes nothing, the machine password included.
  const PlayResult second = play(fleet, ROLLOUT, PACKAGE);
  EXPECT_EQ(second.status, 0) << second.output;
  for (const std::string& host : HOSTS) {
    EXPECT_EQ(stats(second, host).value("changed", -1), 0) << second.report.dump(2);
    EXPECT_EQ(stats(second, host).value("failures", -1), 0) << second.report.dump(2);
  }
  EXPECT_EQ(systemFiles(fleet.host(0)), configured);

  // The interop report, as a result and as a fact.
  const PlayResult info =
      play(fleet, SOURCE + "/tests/ansible/info.yml", "--limit fs1 -e tessary_executable=/usr/sbin/tessary");
  EXPECT_EQ(info.status, 0) << info.output << info.report.dump(2);
  EXPECT_EQ(info.report.at("plays").at(0).at("tasks").at(0).at("hosts").at("fs1").at("report").at("quorix").at("realm"),
            "EXAMPLE.COM")
      << info.report.dump(2);

  // Check mode of a restore predicts it, and changes nothing.
  const std::string RESTORE = "--limit fs1 -e tessary_state=restored";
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
