#include "tests/system/ansible_fleet.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessary_test {

namespace {
const std::string SOURCE = TESSARY_SOURCE_DIR;
}

AnsibleFleet::AnsibleFleet(int hosts, bool agentDownOnLast) : controller_("tessary-ansible") {
  for (int i = 0; i < hosts; ++i) {
    roots_.push_back(std::make_unique<Sandbox>());
    agents_.push_back(std::make_unique<StandInAgent>(*roots_.back()));
    prepareWinbindHost(*roots_.back(), *agents_.back());
  }
  if (agentDownOnLast && !agents_.empty()) agents_.back()->stop();
  std::ofstream(controller_ / "ansible.cfg") << "[defaults]\n";
  std::ofstream inventory(controller_ / "inventory.ini");
  inventory << "[fileservers]\n";
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    const std::string root = roots_[i]->root();  // /proc/<keeper>/root
    const std::string keeper = root.substr(6, root.size() - 11);
    inventory << "fs" << i + 1 << " ansible_connection=sandbox sandbox_keeper=" << keeper
              << " ansible_python_interpreter=/usr/bin/python3 ansible_become=false\n";
  }
  const std::string collections = controller_ / "collections";
  for (const std::string& directory :
       {collections, collections + "/ansible_collections", collections + "/ansible_collections/tessary"})
    ::mkdir(directory.c_str(), 0700);
  if (::symlink((SOURCE + "/ansible").c_str(), (collections + "/ansible_collections/tessary/fileserver").c_str()) != 0)
    throw std::runtime_error("cannot link the collection into the controller directory");
}

AnsibleFleet::Run AnsibleFleet::play(const std::string& playbook, const std::string& options) const {
  const std::string report = controller_ / "report.json";
  ::unlink(report.c_str());
  Run run = onController(environment() + "TESSARY_TEST_REPORT=" + report + " ansible-playbook -i " +
                         controller_ / "inventory.ini" + " " + options + " " + playbook);
  std::ifstream written(report);
  run.report.assign(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>());
  return run;
}

const std::string& AnsibleFleet::package() {
  if (!package_.empty()) return package_;
  // The version of debian/changelog's first line, "tessary (<version>) …".
  std::ifstream changelog(SOURCE + "/debian/changelog");
  std::string first;
  std::getline(changelog, first);
  const std::size_t open = first.find('('), close = first.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    throw std::runtime_error("no version in debian/changelog: " + first);
  const std::string version = first.substr(open + 1, close - open - 1);
  const std::string architecture = onController("dpkg --print-architecture").out;
  const std::string arch = architecture.substr(0, architecture.find('\n'));
  const std::string tree = controller_ / "package";
  for (const std::string& directory : {tree, tree + "/DEBIAN", tree + "/usr", tree + "/usr/sbin"})
    ::mkdir(directory.c_str(), 0755);
  std::ofstream(tree + "/DEBIAN/control") << "Package: tessary\nVersion: " << version << "\nArchitecture: " << arch
                                          << "\nMaintainer: tessary maintainers <maintainers@tessary.invalid>\n"
                                             "Description: tessary as built for the tests\n";
  const std::string deb = controller_ / ("tessary_" + version + "_" + arch + ".deb");
  const Run built = onController("install -m 0755 " + std::string(TESSARY_BINARY) + " " + tree +
                                 "/usr/sbin/tessary && dpkg-deb --root-owner-group -Zgzip -z1 --build " + tree + " " +
                                 deb + " >/dev/null");
  if (built.status != 0 || arch.empty()) throw std::runtime_error("cannot build the test package: " + built.err);
  package_ = deb;
  return package_;
}

AnsibleFleet::Run AnsibleFleet::doc(const std::string& arguments) const {
  return onController(environment() + "ansible-doc " + arguments);
}

AnsibleFleet::Run AnsibleFleet::checkCollection() const {
  const std::string scratch = controller_ / "lint";
  ::mkdir(scratch.c_str(), 0700);
  return onController("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/bin/python3 " + SOURCE +
                      "/tests/ansible/check_collection.py " + SOURCE + "/ansible " + scratch);
}

// While the command runs, the roots' syslog sinks are drained: a program logging into a full
// sink would wait for ever.
AnsibleFleet::Run AnsibleFleet::onController(const std::string& command) const {
  Run run;
  const std::string errors = controller_ / "stderr";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>" + errors).c_str(), "r"), ::pclose);
  if (!pipe) return run;
  char buffer[4096];
  for (;;) {
    pollfd ready{::fileno(pipe.get()), POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) {
      for (const auto& root : roots_) root->syslogRecords();
      continue;
    }
    const ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = ::pclose(pipe.release());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errors);
  run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return run;
}

std::string AnsibleFleet::environment() const {
  const std::string home = controller_.path();
  return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=" + home +
         " PYTHONDONTWRITEBYTECODE=1 ANSIBLE_CONFIG=" + home + "/ansible.cfg ANSIBLE_COLLECTIONS_PATH=" + home +
         "/collections ANSIBLE_CONNECTION_PLUGINS=" + SOURCE +
         "/tests/ansible/connection_plugins ANSIBLE_CALLBACK_PLUGINS=" + SOURCE +
         "/tests/ansible/callback_plugins ANSIBLE_CALLBACKS_ENABLED=results ANSIBLE_LOCAL_TEMP=" + home +
         "/tmp ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_DEPRECATION_WARNINGS=0 ";
}

}  // namespace tessary_test
