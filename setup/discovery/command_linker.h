#pragma once
// The command links of one run: the supported Samba's commands linked into /usr/sbin and
// /usr/bin, with dpkg's say on each link path learnt once (see command_diversions.cpp).
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/dpkg_paths.h"

class Run;
namespace kivo {
class DpkgFrontendLock;
}  // namespace kivo

namespace discovery {

class CommandLinker {
 public:
  explicit CommandLinker(Run& context) : run(context) {}
  void genSymLinks();
  /// The links removed and the commands they had moved aside put back: how many.
  int restoreCommandLinks();

 private:
  // How each link path stands with dpkg.
  enum class LinkPath { Plain, Divertible, Diverted, DivertedByOthers };
  using Links = std::vector<std::pair<std::string, std::string>>;

  Run& run;
  std::map<std::string, kivo::DpkgPathFacts> dpkgFacts_;

  /// Every (command, link path) pair of the command-link passes.
  Links commandLinks();
  /// Fills dpkgFacts_ for the link paths with one dpkg-query run; stays empty on a host
  /// without dpkg.
  void askDpkgAbout(const Links& links);
  LinkPath linkPathOf(const std::string& link) const;
  /// The lock when dpkg-divert is to run for links (restoring: to remove tessary's diversions).
  std::unique_ptr<kivo::DpkgFrontendLock> keepPackageRunsOutOfLinks(const Links& links, bool restoring);
  void makeSymLinks(const std::string& sourceDir, const std::string& linkDir);
  /// The link at a path a Debian package owns comes with a local diversion; elsewhere it is
  /// makeSymLink's.
  void linkCommand(const std::string& source, const std::string& link);
  void makeSymLink(const std::string& source, const std::string& link);
  // What the link's step did with the file at its path before the link takes it.
  enum class Aside { Nothing, Linked, Moved };
  /// Backs up the file at link (a second name where it can, else moved aside); warns when it
  /// cannot be opened for writing.
  Aside moveAside(const std::string& link);
  /// Undoes moveAside when the link could not take the path.
  void putBack(const std::string& link, Aside aside);
  /// Adds (undo: removes) tessary's local diversion of link; false, warned, when dpkg-divert fails.
  bool divertCommand(const std::string& link);
  bool undivertCommand(const std::string& link);
  bool runDpkgDivert(const std::vector<std::string>& arguments, const std::string& link);
  /// Removes the link of tessary's at link (and its diversion) and puts back what it replaced;
  /// true when anything was undone.
  bool restoreCommandLink(const std::string& source, const std::string& link);
};

}  // namespace discovery
