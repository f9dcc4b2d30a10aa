#pragma once
// Sample file servers in throwaway roots as an Ansible inventory: Debian's ansible-playbook on
// the machine reaches each root through tests/ansible/connection_plugins/sandbox.py, which joins
// the root's namespaces. A controller directory holds the inventory, the collection and
// Ansible's own files, so that nothing of the machine's is read or written.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/system/standin_host.h"
#include "tests/unit/scratch_dir.h"

namespace tessary_test {

class AnsibleFleet {
 public:
  /// fs1 … fs<hosts>, each a sample winbind host (prepareWinbindHost) with its agent running,
  /// except on the last one when agentDownOnLast.
  AnsibleFleet(int hosts, bool agentDownOnLast);

  Sandbox& host(std::size_t i) { return *roots_[i]; }
  StandInAgent& agent(std::size_t i) { return *agents_[i]; }

  struct Run {
    int status = -1;
    std::string out;     // standard output
    std::string err;     // standard error
    std::string report;  // a play's: what tests/ansible/callback_plugins/results.py wrote (one JSON document)
  };
  /// ansible-playbook -i <inventory> <options> <playbook>: its output as Ansible's own stdout
  /// callback shows it, and each task's result per host and the recap's counts as the callback
  /// tests/ansible/callback_plugins/results.py reports them.
  Run play(const std::string& playbook, const std::string& options) const;
  /// A Debian package of the built tessary (/usr/sbin/tessary, nothing else), made once on the
  /// controller: the package as the role installs it, without the minutes of a package build.
  const std::string& package();
  /// ansible-doc with these arguments.
  Run doc(const std::string& arguments) const;
  /// tests/ansible/check_collection.py: ansible-lint (production profile) and validate-modules on
  /// a copy of the collection in the controller directory; prints each finding.
  Run checkCollection() const;

 private:
  Run onController(const std::string& command) const;
  std::string environment() const;

  ScratchDir controller_;
  std::string package_;
  std::vector<std::unique_ptr<Sandbox>> roots_;
  std::vector<std::unique_ptr<StandInAgent>> agents_;
};

}  // namespace tessary_test
