// Command links on paths that belong to a Debian package. Before the link takes such a path,
// tessary records a local dpkg diversion of it to the command's backup name,
// <path>.pre_tessary: dpkg then installs the package's file at that name on every upgrade or
// reinstall, so the link stays, and `dpkg --verify` checks the file that really is the
// package's.
//
// Why the backup name rather than Debian's customary <path>.distrib:
//  - The file the link replaces is moved aside by the step that backs up every command (a
//    second name, then the link renamed over the path), so the command is never missing for
//    an instant; the diversion only records where the file went (--no-rename). A host linked
//    by an earlier tessary, whose original already sits at that name, gets its diversion with
//    no file moved.
//  - A local diversion to that name can only be tessary's: -r removes its own diversions and
//    never an administrator's own <path>.distrib one.
//  - -r removes the diversion before it renames the backup back (restoreCommandLink), so the
//    restore of .pre_tessary names never leaves dpkg a diversion to a name that holds nothing.
//
// A path that is diverted already by anyone else (a package, or a local diversion to another
// name) is left as it is, with a warning: a second diversion cannot be stacked on it, and a
// link there would replace the file that diversion put in place.
#include <chrono>
#include <string>
#include <vector>

#include "setup/discovery/command_linker.h"
#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/system_paths.h"
#include "support/dpkg_lock.h"
#include "support/dynamic_library.h"
#include "support/file_system.h"
#include "support/path.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/run_journal.h"

namespace {

const char* const DPKG_QUERY = "/usr/bin/dpkg-query";
const char* const DPKG_DIVERT = "/usr/bin/dpkg-divert";
// dpkg-query reads the file list of every installed package.
const kivo::ProcessLimits DPKG_LIMITS(std::chrono::seconds(30), 1024 * 1024);

std::string divertedName(const std::string& link) { return link + syspath::BACKUP_SUFFIX; }

// The journal's name for a diversion a configure run adds.
const char* const DIVERSION_ACTION = "diversion";

bool present(kivo::FileSystem& fs, const char* program) {
  try {
    return fs.lookUp(program, false).kind != kivo::PathInfo::MISSING;
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

std::string describeDiversion(const kivo::DpkgDiversion& diversion) {
  return (diversion.holder.empty() ? "local diversion" : "diversion by " + diversion.holder) + " of " + diversion.from +
         " to " + diversion.to;
}

}  // namespace

void discovery::CommandLinker::askDpkgAbout(const Links& links) {
  dpkgFacts_.clear();
  if (links.empty() || !present(run.fs, DPKG_QUERY)) return;  // no dpkg: no package owns a path
  const std::string refusal = kivo::programRefusal(kivo::systemFileSystem(), DPKG_QUERY);
  if (!refusal.empty()) {
    run.warn(kivo::Logger::WARNING,
             "Warning: %s is not run (%s); the command links are made as if no package owned them.", DPKG_QUERY,
             refusal.c_str());
    return;
  }
  std::vector<std::string> argv = {DPKG_QUERY, "--search"};
  for (const auto& link : links)
    if (link.second.find('\n') == std::string::npos) argv.push_back(kivo::dpkgSearchPattern(link.second));
  const kivo::ProcessOutput search = run.programs.ask(argv, DPKG_LIMITS);
  // Exit status 1: some path belongs to no package, as most of them are expected not to.
  if (!search.exited || search.exitStatus > 1) {
    run.warn(kivo::Logger::WARNING,
             "Warning: %s --search failed (%s); the command links are made as if no package owned them.", DPKG_QUERY,
             kivo::describeRun(search).c_str());
    return;
  }
  dpkgFacts_ = kivo::parseDpkgSearch(search.out);
}

std::unique_ptr<kivo::DpkgFrontendLock> discovery::keepPackageRunsOut(const char* what) {
  std::unique_ptr<kivo::DpkgFrontendLock> lock(new kivo::DpkgFrontendLock());
  if (lock->held()) return lock;
  const long long seconds = kivo::DpkgFrontendLock::WAIT.count();
  if (lock->holder() > 0)
    THROW_SETUP(rc::RUN_LOCKED,
                "Cannot %s: process %ld holds dpkg's frontend lock %s (a package is being installed or removed) and "
                "did not let it go within %lld s; try again when it has finished",
                what, static_cast<long>(lock->holder()), kivo::DpkgFrontendLock::PATH, seconds);
  THROW_SETUP(rc::RUN_LOCKED, "Cannot %s: dpkg's frontend lock %s was not free within %lld s; try again later", what,
              kivo::DpkgFrontendLock::PATH, seconds);
}

std::unique_ptr<kivo::DpkgFrontendLock> discovery::CommandLinker::keepPackageRunsOutOfLinks(const Links& links,
                                                                                            bool restoring) {
  // Only where dpkg-divert is to run: adding a diversion, or removing tessary's own.
  if (run.checking()) return nullptr;
  for (const auto& link : links)
    if (linkPathOf(link.second) == (restoring ? LinkPath::Diverted : LinkPath::Divertible))
      return discovery::keepPackageRunsOut("change dpkg's diversions of the command links");
  return nullptr;
}

discovery::CommandLinker::LinkPath discovery::CommandLinker::linkPathOf(const std::string& link) const {
  const auto found = dpkgFacts_.find(link);
  if (found == dpkgFacts_.end()) return LinkPath::Plain;
  const kivo::DpkgPathFacts& facts = found->second;
  if (facts.diversions.empty()) return facts.owners.empty() ? LinkPath::Plain : LinkPath::Divertible;
  for (const kivo::DpkgDiversion& diversion : facts.diversions)
    if (!diversion.holder.empty() || diversion.from != link || diversion.to != divertedName(link))
      return LinkPath::DivertedByOthers;
  return LinkPath::Diverted;
}

void discovery::CommandLinker::linkCommand(const std::string& source, const std::string& link) {
  const LinkPath kind = linkPathOf(link);
  if (kind == LinkPath::DivertedByOthers) {
    run.warn(kivo::Logger::WARNING,
             "Warning: %s is not linked to %s: dpkg has a %s. tessary adds no diversion to a path that has one;\n"
             "remove that diversion and run this program again, or add %s to your PATH.",
             link.c_str(), source.c_str(), describeDiversion(dpkgFacts_.at(link).diversions.front()).c_str(),
             kivo::directoryOf(source).c_str());
    return;
  }
  if (kind != LinkPath::Divertible) {
    makeSymLink(source, link);
    return;
  }
  if (!divertCommand(link)) {
    run.warn(kivo::Logger::WARNING,
             "Warning: %s is not linked to %s: without a diversion, upgrades of %s would replace the link.",
             link.c_str(), source.c_str(), dpkgFacts_.at(link).owners.front().c_str());
    return;
  }
  try {
    makeSymLink(source, link);
  } catch (...) {
    // No diversion stays without its link: dpkg keeps installing the package's file at the path.
    undivertCommand(link);
    throw;
  }
}

bool discovery::CommandLinker::divertCommand(const std::string& link) {
  const std::string& owner = dpkgFacts_.at(link).owners.front();
  if (run.checking()) {
    run.pending.push_back("divert " + link + " to " + divertedName(link) + " (a local dpkg diversion: " + owner +
                          " installs its file there from then on)");
    return true;
  }
  run.progress("Diverting %s of %s to %s", link.c_str(), owner.c_str(), divertedName(link).c_str());
  if (run.journal != nullptr) run.journal->keepAction(DIVERSION_ACTION, link);
  return runDpkgDivert({"--local", "--no-rename", "--divert", divertedName(link), "--add", link}, link);
}

bool discovery::CommandLinker::undivertCommand(const std::string& link) {
  if (run.checking()) {
    run.pending.push_back("remove the local dpkg diversion of " + link);
    return true;
  }
  run.progress("Removing the diversion of %s", link.c_str());
  return runDpkgDivert({"--local", "--no-rename", "--remove", link}, link);
}

bool discovery::CommandLinker::runDpkgDivert(const std::vector<std::string>& arguments, const std::string& link) {
  std::string failure = kivo::programRefusal(kivo::systemFileSystem(), DPKG_DIVERT);
  if (failure.empty()) {
    std::vector<std::string> argv = {DPKG_DIVERT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    kivo::ProcessLimits limits = DPKG_LIMITS;
    limits.captureErrors = true;
    // The caller holds the frontend lock (keepPackageRunsOutOfLinks): dpkg-divert takes only
    // the database's own.
    limits.environment = {kivo::DpkgFrontendLock::CHILD_SETTING};
    const kivo::ProcessOutput outcome = run.programs.change(argv, limits);
    if (outcome.exited && outcome.exitStatus == 0) return true;
    failure = kivo::describeRun(outcome);
  }
  run.warn(kivo::Logger::WARNING, "Warning: dpkg-divert failed for %s: %s", link.c_str(), failure.c_str());
  return false;
}

bool discovery::undoJournalAction(Run& run, const std::string& kind, const std::string& path, std::string& why) {
  if (kind != DIVERSION_ACTION) {
    why = "the journal names a change of an unknown kind (" + kind + ")";
    return false;
  }
  const auto dpkgLock = keepPackageRunsOut("remove the diversion a configure run added");
  std::string failure = kivo::programRefusal(kivo::systemFileSystem(), DPKG_DIVERT);
  if (failure.empty()) {
    kivo::ProcessLimits limits = DPKG_LIMITS;
    limits.captureErrors = true;
    limits.environment = {kivo::DpkgFrontendLock::CHILD_SETTING};
    const kivo::ProcessOutput outcome =
        run.programs.change({DPKG_DIVERT, "--local", "--no-rename", "--remove", path}, limits);
    if (outcome.exited && outcome.exitStatus == 0) return true;
    failure = kivo::describeRun(outcome);
  }
  why = "dpkg-divert failed: " + failure;
  return false;
}
