#pragma once
// The context of one run: the command line's choices, the effects it may have (on files, and
// through the programs and agent requests that change the host), what it learnt of the host
// at start, and where its messages go. Every step takes it; nothing else is shared between steps.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "setup/setup_params.h"
#include "support/logger.h"
#include "support/samba_info.h"
#include "support/sid.h"

namespace kivo {
class FileSystem;
class Programs;
class RunJournal;
}  // namespace kivo

/// What a run did, for its summary record and its --json result.
struct RunReport {
  std::vector<std::string> warnings;
  int rolledBack = -1;               // changes a failed or interrupted run put back
  std::vector<std::string> backups;  // backups made by this run (a preview: that it would make)
  bool exported = false;             // the ID export ran
  int idmapRecords = 0;
  int usersExported = 0;
  int groupsExported = 0;
  /// With --json, what a report of its own (-i's, a preview's) says, printed with the result.
  nlohmann::json document;
};

/// What a run learns at start: the agent's settings and names, its components, the Samba build.
struct HostFacts {
  std::string sambaBasePath;  // the agent's setting; params.basePath is the one in use
  std::string supportedSambaVersion;
  int velapiMajorVersion = 0;
  std::string velapiLibraryPath;
  kivo::SambaInterop interop;
  std::string realm;
  std::string domain;
  std::string ntlmDomain;
  std::string hostName;
  std::string shortHostName;
  std::string computerDn;
  kivo::SID computerSid;
  std::string saltPrincipal;
};

/// What stops a run that SIGINT, SIGTERM or SIGHUP interrupted. It is no exception of the
/// kinds the steps catch and turn into their own failures: it passes through them all.
struct RunInterrupted {
  int signal;
  /// Whether the run was putting back what a configure run changed (or restoring backups),
  /// which it finished first.
  bool puttingBack = false;
  /// "Interrupted by SIGTERM: …", for the console and the log.
  std::string message() const;
};

/// Throws RunInterrupted when one of those signals came: called before every change.
void stopIfInterrupted();

class Run {
 public:
  /// Changes files only through fs and runs programs that change the host only through
  /// programs (a --check run passes recording ones, tests ones that fail on cue).
  Run(SetupParams& params, kivo::FileSystem& fs, kivo::Programs& programs);

  SetupParams& params;
  kivo::FileSystem& fs;
  kivo::Programs& programs;
  HostFacts host;
  RunReport report;
  /// A configure run's journal, where the steps note what they change other than through fs (a
  /// library's writes, a program's): null in every other run.
  kivo::RunJournal* journal = nullptr;
  /// A --check run: what it found besides file changes, the pending changes and the actions
  /// that every configure run takes.
  std::vector<std::string> pending;
  std::vector<std::string> actions;
  /// A --check run after a configure run that did not finish: what a real run puts back first.
  std::vector<std::string> unfinishedUndo;

  /// Before a library, a program or the agent may change path: what it is now is noted, so that
  /// the run's report tells whether it changed.
  void watch(const std::string& path) const {
    if (watcher) watcher(path);
  }
  std::function<void(const std::string&)> watcher;

  /// A --check run: the configure steps only look where they would reach past the file system.
  bool checking() const { return params.check; }
  const kivo::LoggerPtr& logger() const { return logger_; }

  /// Logs a progress message and echoes it to standard error in verbose runs.
  void progress(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  /// Per-line detail of a step: echoed as progress in verbose runs, logged at the detail level.
  void detail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  /// A line of an export's per-object detail: standard error with -V, never the log.
  void exportDetail(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  /// Logs a warning at level, always writes it to standard error, and keeps it for the report.
  void warn(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  kivo::LoggerPtr logger_;
};
