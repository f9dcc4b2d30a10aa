// The report of a --check run: what a configure run would change, file by file, and what it
// would do besides.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "setup/preview/preview.h"
#include "setup/run.h"
#include "setup/system_paths.h"
#include "support/unified_diff.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One line naming the change: what happens at the path. changed: every path that changes.
std::string describe(const kivo::RecordingFileSystem::Change& change, const std::set<std::string>& changed) {
  using Kind = kivo::PathInfo::Kind;
  const Kind before = change.before.kind;
  const Kind after = change.after.kind;
  const std::string& path = change.path;
  if (after == Kind::MISSING) return "remove " + path;
  if (after == Kind::DIRECTORY) return "make the directory " + path;
  if (after == Kind::SYMLINK)
    return (before == Kind::MISSING ? "link " : "replace ") + path + " with a link to " + change.afterText;
  if (before == Kind::MISSING && endsWith(path, syspath::BACKUP_SUFFIX)) {
    // Moved aside when the original gives way to something else, else a copy of it.
    const std::string original = path.substr(0, path.size() - std::string(syspath::BACKUP_SUFFIX).size());
    return (changed.count(original) != 0 ? "move " + original + " aside as " : "copy " + original + " to ") + path;
  }
  if (before == Kind::MISSING) return "create " + path;
  if (before == Kind::REGULAR && change.beforeText == change.afterText) {
    char mode[32];
    std::snprintf(mode, sizeof mode, "%04o", change.after.mode & 07777U);
    return "give " + path + " mode " + mode;
  }
  return "change " + path;
}

}  // namespace

bool preview::reportPendingChanges(Run& run, const std::vector<kivo::RecordingFileSystem::Change>& changes) {
  const bool verbose = run.params.verbose;
  const bool json = run.params.json;
  std::set<std::string> changed;
  for (const kivo::RecordingFileSystem::Change& change : changes) changed.insert(change.path);
  nlohmann::json files = nlohmann::json::array();
  for (const kivo::RecordingFileSystem::Change& change : changes) {
    const std::string description = describe(change, changed);
    // A diff for a text file written or made; a copy, a move and a database are named only.
    const bool edited = description.rfind("change ", 0) == 0 || description.rfind("create ", 0) == 0;
    const bool binary =
        change.beforeText.find('\0') != std::string::npos || change.afterText.find('\0') != std::string::npos;
    const std::string diff = edited && !binary && (verbose || json)
                                 ? kivo::unifiedDiff(change.beforeText, change.afterText, change.path, change.path)
                                 : std::string();
    if (json) {
      nlohmann::json entry = {
          {"kind", description.substr(0, description.find(' '))}, {"path", change.path}, {"description", description}};
      if (change.after.kind == kivo::PathInfo::SYMLINK) entry["target"] = change.afterText;
      if (!diff.empty()) entry["diff"] = diff;
      files.push_back(entry);
      continue;
    }
    std::printf("Pending: %s\n", description.c_str());
    std::fputs(diff.c_str(), stdout);
  }
  const bool anything = !changes.empty() || !run.pending.empty();
  if (json) {
    nlohmann::json report = {
        {"pending", anything}, {"changes", files}, {"otherChanges", run.pending}, {"actions", run.actions}};
    if (!run.unfinishedUndo.empty()) report["unfinishedRun"] = {{"wouldPutBack", run.unfinishedUndo}};
    // Printed with what every run's result holds once the run has ended.
    run.report.document = report;
    return anything;
  }
  for (const std::string& pending : run.pending) std::printf("Pending: %s\n", pending.c_str());
  for (const std::string& action : run.actions) std::printf("Action: %s\n", action.c_str());
  std::printf(anything ? "A configure run would make the changes above.\n" : "A configure run would change nothing.\n");
  std::fflush(stdout);
  return anything;
}
