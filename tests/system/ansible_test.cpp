// The Ansible collection as a fleet meets it: Debian's ansible-playbook runs the role and the
// module against several throwaway roots, each a sample file server (an inventory host reached
// through tests/ansible/connection_plugins/sandbox.py, which joins the root's namespaces).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"
#include "tests/unit/scratch_dir.h"

namespace {

using namespace tessary_test;

const std::string SOURCE = TESSARY_SOURCE_DIR;
const char* const SECRETS = "/opt/zenthra/samba/private/secrets.tdb";

struct PlayResult {
  int status = -1;
  nlohmann::json report;  // the report of tests/ansible/callback_plugins/results.py
  std::string output;     // standard error (and standard output when it is not JSON)
};

// Sample file servers fs1, fs2, … in throwaway roots; the last one's agent is not running when
// agentDownOnLast. A controller directory holds the inventory, the collection and Ansible's own
// files, so that nothing of the machine's is read or written.
class Fleet {
 public:
  Fleet(int hosts, bool agentDownOnLast) : controller_("tessary-ansible") {
    for (int i = 0; i < hosts; ++i) {
      roots_.push_back(std::make_unique<Sandbox>());
      agents_.push_back(std::make_unique<StandInAgent>(*roots_.back()));
      prepareWinbindHost(*roots_.back(), *agents_.back());
    }
    if (agentDownOnLast) agents_.back()->stop();
    std::ofstream(controller_ / "ansible.cfg") << "[defaults]\n";
    std::ofstream inventory(controller_ / "inventory.ini");
    inventory << "[fileservers]\n";
    for (int i = 0; i < hosts; ++i) {
      const std::string root = roots_[static_cast<std::size_t>(i)]->root();  // /proc/<keeper>/root
      const std::string keeper = root.substr(6, root.size() - 11);
      inventory << "fs" << i + 1 << " ansible_connection=sandbox sandbox_keeper=" << keeper
                << " ansible_python_interpreter=/usr/bin/python3 ansible_become=false\n";
    }
    ::mkdir((controller_ / "collections").c_str(), 0700);
    ::mkdir((controller_ / "collections/ansible_collections").c_str(), 0700);
    ::mkdir((controller_ / "collections/ansible_collections/tessary").c_str(), 0700);
    if (::symlink((SOURCE + "/ansible").c_str(),
                  (controller_ / "collections/ansible_collections/tessary/fileserver").c_str()) != 0)
      throw std::runtime_error("cannot link the collection into the controller directory");
  }

  Sandbox& host(std::size_t i) { return *roots_[i]; }

  // ansible-playbook with these options; the report of tests/ansible/callback_plugins/results.py.
  PlayResult play(const std::string& playbook, const std::string& options) const {
    const auto [status, out] = onController("ansible-playbook -i " + controller_ / "inventory.ini" + " " + options +
                                            " " + playbook + " 2>" + controller_ / "stderr");
    PlayResult result;
    result.status = status;
    std::ifstream err(controller_ / "stderr");
    result.output.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    try {
      result.report = nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception&) {
      result.output += out;
    }
    return result;
  }

  // ansible-doc on the collection: its exit status and output.
  std::pair<int, std::string> doc(const std::string& arguments) const {
    return onController("ansible-doc " + arguments + " 2>&1");
  }

 private:
  // A command of the controller's (on the machine, in the controller directory's environment):
  // its exit status and standard output. While it runs, the roots' syslog sinks are drained: a
  // program logging into a full sink would wait for ever.
  std::pair<int, std::string> onController(const std::string& command) const {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((environment() + command).c_str(), "r"), ::pclose);
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd ready{::fileno(pipe.get()), POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) {
        for (const auto& root : roots_) root->syslogRecords();
        continue;
      }
      const ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    const int status = ::pclose(pipe.release());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string environment() const {
    const std::string home = controller_.path();
    return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=" + home + " ANSIBLE_CONFIG=" + home +
           "/ansible.cfg ANSIBLE_COLLECTIONS_PATH=" + home + "/collections" + " ANSIBLE_CONNECTION_PLUGINS=" + SOURCE +
           "/tests/ansible/connection_plugins" + " ANSIBLE_LOCAL_TEMP=" + home +
           "/tmp ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1" + " ANSIBLE_CALLBACK_PLUGINS=" + SOURCE +
           "/tests/ansible/callback_plugins ANSIBLE_STDOUT_CALLBACK=results ANSIBLE_DEPRECATION_WARNINGS=0 ";
  }

  ScratchDir controller_;
  std::vector<std::unique_ptr<Sandbox>> roots_;
  std::vector<std::unique_ptr<StandInAgent>> agents_;
};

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
  Fleet fleet(3, true);
  const std::vector<std::string> original = systemFiles(fleet.host(0));

  // Check mode with diffs: what would change, nothing changed.
  const PlayResult preview = fleet.play(PLAY, PROGRAM + " --check --diff");
  EXPECT_EQ(preview.status, 2) << preview.output;  // the host whose agent is down fails
  for (const std::string host : {"fs1", "fs2"}) {
    const nlohmann::json task = tessaryTask(preview, host);
    EXPECT_EQ(task.value("changed", false), true) << task.dump(2);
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

  // The first play configures the hosts whose agent runs; the other fails on its own.
  const PlayResult first = fleet.play(PLAY, PROGRAM);
  EXPECT_EQ(first.status, 2) << first.output;
  for (const std::string host : {"fs1", "fs2"}) {
    EXPECT_EQ(stats(first, host).at("failures"), 0) << first.report.dump(2);
    EXPECT_EQ(tessaryTask(first, host).value("changed", false), true) << first.report.dump(2);
  }
  EXPECT_EQ(stats(first, "fs3").at("failures"), 1);
  EXPECT_TRUE(containsText(*fleet.host(0).readFile("/etc/nsswitch.conf"), "\npasswd:         files \n"));
  const std::vector<std::string> configured = systemFiles(fleet.host(0));

  // The second play changes nothing, the machine password included.
  const PlayResult second = fleet.play(PLAY, PROGRAM + " --limit fs1,fs2");
  EXPECT_EQ(second.status, 0) << second.output;
  for (const std::string host : {"fs1", "fs2"}) {
    EXPECT_EQ(stats(second, host).at("changed"), 0) << second.report.dump(2);
    EXPECT_EQ(stats(second, host).at("failures"), 0) << second.report.dump(2);
  }
  EXPECT_EQ(systemFiles(fleet.host(0)), configured);

  // Restored: the original files back.
  const PlayResult restored = fleet.play(PLAY, PROGRAM + " --limit fs1 -e tessary_state=restored");
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(tessaryTask(restored, "fs1").value("changed", false), true) << restored.report.dump(2);
  const std::vector<std::string> back = systemFiles(fleet.host(0));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i], original[i]);
}

TEST(Ansible, DocumentationRenders) {
  Fleet fleet(0, false);
  for (const std::string plugin : {"tessary.fileserver.tessary", "tessary.fileserver.tessary_info"}) {
    const auto [status, text] = fleet.doc(plugin);
    EXPECT_EQ(status, 0) << text;
    EXPECT_TRUE(containsText(text, "EXAMPLES:")) << text;
    EXPECT_TRUE(containsText(text, "RETURN VALUES:")) << text;
  }
  const auto [status, text] = fleet.doc("-t role tessary.fileserver.tessary");
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(containsText(text, "tessary_state")) << text;
}

}  // namespace
