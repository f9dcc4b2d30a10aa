#pragma once
// The operations selected on the command line, each a short sequence of the steps in the
// folders beside this file, all sharing one run context.
#include <string>
#include <vector>

#include "setup/run.h"
#include "setup/secrets/secrets_records.h"
#include "setup/setup_exceptions.h"
#include "support/recording_file_system.h"
#include "support/run_journal.h"

class SambaSetup {
 public:
  explicit SambaSetup(Run& run) : run_(run) {}

  /// Learns the agent's settings, components and names and the Samba installation.
  void init();
  /// init for -r: the settings and where the Samba build keeps smb.conf, nothing else.
  void initForRestore();

  void displayInteropInfo();
  void findConflictingSambas();
  void findSupportedSamba();
  void setupSamba();
  /// After a --check run of setupSamba on a recording file system: prints what a configure
  /// run would change and what it would do besides; true when anything is pending.
  bool reportPendingChanges(const std::vector<kivo::RecordingFileSystem::Change>& changes);
  void syncPassword();
  void restoreBackups();
  /// backup: as the configure run exports, with its copy of the database; else as -E.
  void genExportFiles(bool backup);
  /// Puts back what a configure run that was killed had changed, from its journal; throws
  /// (code 188) when not everything could be put back.
  void recoverUnfinishedRun(kivo::RunJournal& journal);
  /// A --check run: reports what putting back a configure run that was killed would change.
  void previewUnfinishedRun(kivo::RunJournal& journal);

 private:
  Run& run_;
  /// init learnt the agent's names (it stops early when the agent cannot be reached).
  bool agentValuesLearnt_ = false;

  /// The first steps of init: the command line's choices and the agent's settings file.
  void initFromSettings();
  /// Throws (code 184) when a path to write could be redirected by another user.
  void checkPathsToWrite();
  /// The steps of init that need the agent's components and the agent itself.
  void initFromAgent();
  /// First step of the operations that write the agent's names: throws when init learnt one that
  /// cannot be used.
  void requireUsableAgentValues() const;
  /// The configure run's changes; the PAM files left with pam_winbind.
  std::vector<std::string> configure(const std::vector<secrets::Record>& records);
  void beginJournal();
  /// The run's changes stand: its journal is committed and goes.
  void commitJournal();
  /// In a handler: undoes what the run changed, when it keeps a journal, and says how much;
  /// rethrows the failure, or throws code 188 when not everything could be put back.
  [[noreturn]] void rollBackAndRethrow();
  static std::string incompleteRollBack(const char* whose);
  kivo::RunJournal::ActionUndo undoAction();
  /// Says what a rollback did; false when it could not put everything back.
  bool reportRollBack(const kivo::RunJournal::Outcome& outcome, const char* whose);
};

/// Base path used when neither the command line nor the agent's settings name one.
extern const char* const DEFAULT_SAMBA_BASE_PATH;
