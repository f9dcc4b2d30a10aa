// tessary: makes a Samba file server work with the Quorix directory agent.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "setup/progress.h"
#include "setup/samba_setup.h"
#include "setup/system_paths.h"
#include "support/console.h"
#include "support/interrupts.h"
#include "support/journaling_file_system.h"
#include "support/path.h"
#include "support/programs.h"
#include "support/props.h"
#include "support/recording_file_system.h"
#include "support/run_journal.h"
#include "support/run_lock.h"
#include "support/samba_info.h"
#include "support/system_error.h"
#include "support/text.h"
#include "support/tracking_file_system.h"
#include "support/trusted_path.h"

namespace {

const char* const TOO_NEW_MESSAGE =
    "Samba version found is greater than 3.0.x, please install Quillbox package and run quillbox for configuration.";
const char* const UNKNOWN_VERSION_MESSAGE =
    "Unable to determine samba version, assuming that it is not required to use quillbox for configuration!";

std::string gateBasePath(const SetupParams& params) {
  if (!params.basePath.empty()) return params.basePath;
  return kivo::readSetting(kivo::PN::SAMBA_BASE_PATH, DEFAULT_SAMBA_BASE_PATH);
}

// False when the Samba release under the base path is newer than the 3.0 series.
bool passesVersionGate(const SetupParams& params, const kivo::LoggerPtr& logger) {
  // Only the build's version counts: its smb.conf is not read here.
  kivo::SambaInfo info(gateBasePath(params));
  if (!info.basePath.empty()) info.learnBuild();
  switch (cli::classifySambaRelease(info.version)) {
    case cli::Release::TooNew:
      kivo::writeConsole(stderr, std::string(TOO_NEW_MESSAGE) + "\n");
      logger->record(kivo::Logger::ERROR, "%s", TOO_NEW_MESSAGE);
      return false;
    case cli::Release::Unknown:
      kivo::reportProgress(logger, params.verbose, "%s", UNKNOWN_VERSION_MESSAGE);
      return true;
    case cli::Release::Supported:
      return true;
  }
  return true;
}

constexpr int RUN_LOCK_WAIT_MS = 30000;

bool changesFiles(cli::Operation operation) {
  // --check takes the lock too, so that it never looks at a configure run's half-made changes.
  return operation == cli::Operation::Configure || operation == cli::Operation::Password ||
         operation == cli::Operation::Restore || operation == cli::Operation::Export ||
         operation == cli::Operation::Check;
}

// Two runs that change files must not interleave their rewrites of the same file. Only root
// can change the system's files, so only root runs take the lock.
std::unique_ptr<kivo::RunLock> lockRun(cli::Operation operation, const kivo::LoggerPtr& logger, bool verbose) {
  if (!changesFiles(operation) || ::getuid() != 0) return nullptr;
  try {
    kivo::checkRootOnlyDirectories(kivo::systemFileSystem(), kivo::directoryOf(syspath::RUN_LOCK));
  } catch (const kivo::UntrustedPath& refusal) {
    THROW_SETUP(rc::UNTRUSTED_PATH, "%s", refusal.what());
  }
  std::unique_ptr<kivo::RunLock> lock(new kivo::RunLock(syspath::RUN_LOCK, 0));
  if (!lock->held()) {
    kivo::reportProgress(logger, verbose, "Waiting for another tessary run to finish...");
    lock.reset(new kivo::RunLock(syspath::RUN_LOCK, RUN_LOCK_WAIT_MS));
  }
  if (!lock->held() && lock->holder() > 0)
    THROW_SETUP(rc::RUN_LOCKED, "Another tessary run (process %ld) is changing files; try again when it has finished",
                lock->holder());
  if (!lock->held())
    THROW_SETUP(rc::RUN_LOCKED, "Another process holds %s; try again when it has finished", syspath::RUN_LOCK);
  if (lock->unguarded())
    kivo::reportProgress(logger, verbose, "%s cannot be made on a read-only file system: running without the lock",
                         syspath::RUN_LOCK);
  return lock;
}

// Whether a root run looks for a journal a killed configure run left: not through a state
// directory that someone else could have filled. Runs that change files stop there; the others
// only look and go on.
bool findUnfinishedRun(kivo::RunJournal& journal, bool changing) {
  try {
    return journal.unfinished();
  } catch (const kivo::UntrustedPath& refusal) {
    if (changing) THROW_SETUP(rc::UNTRUSTED_PATH, "%s", refusal.what());
    kivo::writeConsoleLine(stderr, std::string("Warning: ") + refusal.what());
  } catch (const kivo::KIVOException& failure) {
    if (changing)
      THROW_SETUP(rc::BACKUP_FAILED, "Cannot read the journal of a configure run in %s: %s", syspath::JOURNAL_DIRECTORY,
                  kivo::reasonOf(failure));
    kivo::writeConsoleLine(stderr, std::string("Warning: cannot read the journal of a configure run in ") +
                                       syspath::JOURNAL_DIRECTORY + ": " + kivo::reasonOf(failure));
  }
  return false;
}

// The journal a killed configure run left is undone first, by the next root run whatever it is
// for, under the run lock: never while that run may still be going. A preview only says what
// putting it back would change. The signals that end a run wait until it is all back.
void recoverUnfinishedRun(SambaSetup& setup, std::unique_ptr<kivo::RunLock>& lock, cli::Operation operation,
                          bool check) {
  if (::getuid() != 0) return;
  kivo::RunJournal unfinished(kivo::systemFileSystem(), syspath::JOURNAL_DIRECTORY);
  const bool changing = changesFiles(operation) && !check;
  if (!findUnfinishedRun(unfinished, changing)) return;
  if (!lock) {
    lock.reset(new kivo::RunLock(syspath::RUN_LOCK, 0));
    if (!lock->held()) return;
  }
  if (check) {
    setup.previewUnfinishedRun(unfinished);
    return;
  }
  kivo::noteInterrupts();
  setup.recoverUnfinishedRun(unfinished);
  // A configure run and a restore go on noting the signals; every other run acts on them again.
  if (operation != cli::Operation::Configure && operation != cli::Operation::Restore) kivo::restoreInterrupts();
  if (kivo::interruptingSignal() != 0) throw RunInterrupted{kivo::interruptingSignal(), true};
}

void runOperation(SambaSetup& setup, cli::Operation operation, const kivo::LoggerPtr& logger, bool verbose) {
  switch (operation) {
    case cli::Operation::Interop:
      kivo::reportProgress(logger, verbose, "Display interop state...\n");
      setup.displayInteropInfo();
      break;
    case cli::Operation::Conflicts:
      kivo::reportProgress(logger, verbose, "Searching for conflicting Samba installations...\n");
      setup.findConflictingSambas();
      break;
    case cli::Operation::Configure:
      kivo::reportProgress(logger, verbose, "Configure for Samba-Quorix Interop...\n");
      setup.setupSamba();
      break;
    case cli::Operation::Password:
      kivo::reportProgress(logger, verbose, "Synchronize Samba-Quorix passwords...\n");
      setup.syncPassword();
      break;
    case cli::Operation::Restore:
      kivo::reportProgress(logger, verbose, "Restoring backup files...\n");
      setup.restoreBackups();
      break;
    case cli::Operation::Supported:
      setup.findSupportedSamba();
      break;
    case cli::Operation::Check:
      kivo::reportProgress(logger, verbose, "Checking what a configure run would change...\n");
      setup.setupSamba();
      break;
    case cli::Operation::Export:
      kivo::reportProgress(logger, verbose, "Exporting uids and gids from winbindd idmap file...\n");
      setup.genExportFiles(false);
      break;
  }
}

const char* operationName(cli::Operation operation, bool check) {
  switch (operation) {
    case cli::Operation::Interop:
      return "interop";
    case cli::Operation::Conflicts:
      return "conflicts";
    case cli::Operation::Configure:
      return "configure";
    case cli::Operation::Password:
      return "password";
    case cli::Operation::Restore:
      return check ? "restore-check" : "restore";
    case cli::Operation::Supported:
      return "supported";
    case cli::Operation::Check:
      return "check";
    case cli::Operation::Export:
      return "export";
  }
  return "unknown";
}

// What a run leaves, as its summary record and its --json result say it.
struct RunOutcome {
  const char* operation = "";
  bool preview = false;
  std::vector<std::string> changed;  // paths that differ at the end (a preview: that would)
  std::vector<std::string> backups;  // backups there at the end (a preview: that it would make)
  std::string message;               // the failure's text; "" when the run succeeded
  int exitCode = 0;
};

bool isBackup(const RunReport& report, const std::string& path) {
  return std::find(report.backups.begin(), report.backups.end(), path) != report.backups.end();
}

// Read off the disk at the end: what differs from before the run touched it, backups apart,
// and the backups that are still there (a rollback takes its own away).
void readResult(kivo::TrackingFileSystem& tracking, const RunReport& report, RunOutcome& result) {
  for (const std::string& path : tracking.changed())
    if (!isBackup(report, path)) result.changed.push_back(path);
  for (const std::string& backup : report.backups) try {
      if (kivo::systemFileSystem().lookUp(backup, false).kind != kivo::PathInfo::MISSING)
        result.backups.push_back(backup);
    } catch (const kivo::KIVOException&) {
      // Cannot be told: not claimed.
    }
}

// A preview's: what a configure run would change and the backups it would make.
void previewResult(kivo::RecordingFileSystem& recording, const RunReport& report, RunOutcome& result) {
  for (const kivo::RecordingFileSystem::Change& change : recording.changes())
    if (!isBackup(report, change.path)) result.changed.push_back(change.path);
  result.backups = report.backups;
}

std::string counted(std::size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// One record a run: what it did and how it ended. Where journald takes the records, it and the
// exit line carry the same as fields.
void recordSummary(const kivo::LoggerPtr& logger, const RunOutcome& result, const RunReport& report) {
  const int rc = result.exitCode;
  kivo::Logger::setRunField("TESSARY_EXIT_CODE", std::to_string(rc));
  kivo::Logger::setRunField(result.preview ? "TESSARY_FILES_PENDING" : "TESSARY_FILES_CHANGED",
                            std::to_string(result.changed.size()));
  kivo::Logger::setRunField(result.preview ? "TESSARY_BACKUPS_PENDING" : "TESSARY_BACKUPS_MADE",
                            std::to_string(result.backups.size()));
  kivo::Logger::setRunField("TESSARY_WARNINGS", std::to_string(report.warnings.size()));
  std::string text = std::string("Tessary ") + result.operation + ": ";
  if (result.preview)
    text += "would change " + counted(result.changed.size(), "file") + ", make " +
            counted(result.backups.size(), "backup") + ", " + counted(report.warnings.size(), "warning");
  else
    text += counted(result.changed.size(), "file") + " changed, " + counted(result.backups.size(), "backup") +
            " made, " + counted(report.warnings.size(), "warning");
  if (report.rolledBack >= 0) text += ", " + std::to_string(report.rolledBack) + " changes rolled back";
  if (report.exported && !result.preview)
    text += ", " + std::to_string(report.usersExported) + " users and " + std::to_string(report.groupsExported) +
            " groups exported from " + std::to_string(report.idmapRecords) + " idmap records";
  logger->record(rc == 0 || rc == rc::CHANGES_PENDING ? kivo::Logger::NOTICE : kivo::Logger::ERROR, "%s; exit code %d.",
                 text.c_str(), rc);
}

// The one JSON object of a --json run, whatever way it ended: a report of its own (-i's, a
// preview's) with what every result holds, or what the run changed.
void printJsonResult(const RunOutcome& result, const RunReport& report) {
  nlohmann::json json = report.document.is_object() ? report.document : nlohmann::json::object();
  json["version"] = 1;
  json["operation"] = result.operation;
  json["exitCode"] = result.exitCode;
  json["warnings"] = report.warnings;
  if (!result.message.empty()) json["message"] = result.message;
  if (report.rolledBack >= 0) json["rolledBack"] = report.rolledBack;
  if (!report.document.is_object()) {
    json["changed"] = result.changed;
    json["backups"] = result.backups;
    if (report.exported)
      json["export"] = {
          {"idmapRecords", report.idmapRecords}, {"users", report.usersExported}, {"groups", report.groupsExported}};
  }
  kivo::writeConsole(stdout, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void reportFailure(const kivo::LoggerPtr& logger, const std::exception& failure) {
  kivo::writeConsoleLine(stderr, failure.what());
  logger->record(kivo::Logger::ERROR, "%s", failure.what());
}

// A report that did not reach standard output is a failed run, whatever the operation did.
int checkStandardOutput(const kivo::LoggerPtr& logger, int rc) {
  const std::string failure = kivo::standardOutputFailure();
  if (failure.empty() || (rc != 0 && rc != rc::CHANGES_PENDING)) return rc;
  reportFailure(logger, std::runtime_error("Cannot write to standard output: " + failure));
  return rc::GENERAL_FAILURE;
}

// One record per run, whatever the log level: what ran, by whom, with which arguments.
void recordStart(const kivo::LoggerPtr& logger, int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? " " : "") + argv[i];
  logger->record(kivo::Logger::NOTICE, "Tessary %s started by uid %lu: %s", cli::VERSION,
                 static_cast<unsigned long>(::getuid()), arguments.c_str());
}

// The exit line, also logged whatever the log level: at notice for success, error for failure.
void recordExit(const kivo::LoggerPtr& logger, bool verbose, int rc) {
  const bool succeeded = rc == 0 || rc == rc::CHANGES_PENDING;
  const char* const outcome = rc == 0 ? "Success" : rc == rc::CHANGES_PENDING ? "Changes pending" : "Failure";
  logger->record(succeeded ? kivo::Logger::NOTICE : kivo::Logger::ERROR, "Tessary Exit Code=%d (%s).", rc, outcome);
  if (verbose) kivo::writeConsole(stderr, "Tessary Exit Code=" + std::to_string(rc) + " (" + outcome + ").\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file or a socket.
  kivo::prepareProcess();
  // Strings keep their values for the life of the process; the flags start false on every entry.
  static SetupParams params;
  kivo::LoggerPtr logger = kivo::Logger::GetLogger("samba.setup");
  params.qrxRequired = params.existing = params.verbose = params.force = params.check = false;

  if (argc < 2) {
    cli::printUsage();
    return rc::USAGE;
  }
  const cli::ParseOutcome parsed = cli::parseCommandLine(argc, argv, params);
  if (parsed.finished) return checkStandardOutput(logger, parsed.exitCode);
  // --check runs on a file system that keeps every change in memory: the disk stays as it is.
  // Every other run notes what it changes, for its summary.
  kivo::RecordingFileSystem recording(kivo::systemFileSystem());
  kivo::TrackingFileSystem tracking(kivo::systemFileSystem());
  // Nor does it run a program that changes the host.
  kivo::RecordingPrograms recordingPrograms(kivo::systemPrograms());
  // A configure run journals what undoes each change before it makes it, and stops between two
  // changes when it is interrupted: a failure or an interruption puts the host back as it was.
  kivo::RunJournal journal(kivo::systemFileSystem(), syspath::JOURNAL_DIRECTORY);
  kivo::JournalingFileSystem journaling(tracking, journal, stopIfInterrupted);
  const bool journaled = parsed.operation == cli::Operation::Configure && !params.check && ::getuid() == 0;
  kivo::FileSystem& fileSystem = params.check ? static_cast<kivo::FileSystem&>(recording)
                                 : journaled  ? static_cast<kivo::FileSystem&>(journaling)
                                              : static_cast<kivo::FileSystem&>(tracking);
  Run run(params, fileSystem, params.check ? static_cast<kivo::Programs&>(recordingPrograms) : kivo::systemPrograms());
  if (journaled) {
    run.journal = &journal;
    kivo::noteInterrupts();
  }
  if (!params.check) run.watcher = [&tracking](const std::string& path) { tracking.watch(path); };
  SambaSetup setup(run);
  RunOutcome outcome;
  outcome.operation = operationName(parsed.operation, params.check);
  outcome.preview = params.check;
  const auto fail = [&](const std::exception& failure, int code) {
    reportFailure(logger, failure);
    outcome.message = failure.what();
    outcome.exitCode = code;
  };

  kivo::Logger::setRunField("TESSARY_OPERATION", outcome.operation);
  try {
    logger = kivo::Logger::GetLogger("samba.setup");
    recordStart(logger, argc, argv);
    std::unique_ptr<kivo::RunLock> lock = lockRun(parsed.operation, logger, params.verbose);
    if (parsed.operation == cli::Operation::Restore && ::getuid() == 0) kivo::noteInterrupts();
    recoverUnfinishedRun(setup, lock, parsed.operation, params.check);
    // Undoing does not depend on the Samba release: -r is not gated.
    if (parsed.operation != cli::Operation::Restore && !passesVersionGate(params, logger)) {
      // Refused before any operation: the exit line goes to the log only.
      outcome.exitCode = rc::GENERAL_FAILURE;
      outcome.message = TOO_NEW_MESSAGE;
      if (params.json) printJsonResult(outcome, run.report);
      logger->record(kivo::Logger::ERROR, "Tessary Exit Code=%d (Failure).", rc::GENERAL_FAILURE);
      return rc::GENERAL_FAILURE;
    }
    // tessary's own state directory, when a configure run's journal makes it and leaves it.
    if (journaled) tracking.watch(syspath::STATE_DIRECTORY);
    if (parsed.operation == cli::Operation::Restore)
      setup.initForRestore();
    else
      setup.init();
    runOperation(setup, parsed.operation, logger, params.verbose);
    // A restore finishes before the signal that came meanwhile ends the run.
    if (parsed.operation == cli::Operation::Restore && kivo::interruptingSignal() != 0)
      throw RunInterrupted{kivo::interruptingSignal(), true};
    if (params.check && setup.reportPendingChanges(recording.changes())) outcome.exitCode = rc::CHANGES_PENDING;
  } catch (const RunInterrupted& interruption) {
    fail(std::runtime_error(interruption.message()), rc::INTERRUPTED);
  } catch (const kivo::JournalFailure& failure) {
    fail(std::runtime_error(failure.message()), rc::BACKUP_FAILED);
  } catch (const kivo::SambaSetupException& failure) {
    fail(failure, failure.rc());
  } catch (const std::exception& failure) {
    fail(failure, rc::GENERAL_FAILURE);
  }
  if (params.check)
    previewResult(recording, run.report, outcome);
  else
    readResult(tracking, run.report, outcome);
  if (params.json) printJsonResult(outcome, run.report);
  outcome.exitCode = checkStandardOutput(logger, outcome.exitCode);
  recordSummary(logger, outcome, run.report);
  recordExit(logger, params.verbose, outcome.exitCode);
  const int exitCode = outcome.exitCode;
  return exitCode;
}
