// On Debian, /etc/pam.d/common-* belong to pam-auth-update, which rewrites them from the
// profiles it keeps enabled in its own state (/var/lib/pam). Taking pam_winbind out of those
// files by hand leaves its winbind profile enabled: pam-auth-update then refuses every later
// update ("Local modifications to /etc/pam.d/common-*") and its --force puts pam_winbind back.
// So the winbind profile is disabled through pam-auth-update itself, after its files and its
// state are backed up.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_auth_update_merge.h"
#include "setup/sysconf/pam_edit.h"
#include "setup/sysconf/sysconf_steps.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"
#include "support/dpkg_lock.h"
#include "support/dynamic_library.h"
#include "support/file_system.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/run_journal.h"
#include "support/system_error.h"

namespace {

const char* const WINBIND_PROFILE = "winbind";

std::string stateFile(const char* type) { return std::string(syspath::PAM_AUTH_UPDATE_STATE) + "/" + type; }
std::string managedFile(const char* type) { return std::string(syspath::PAM_DIRECTORY) + "common-" + type; }

// The text of a regular file; empty when there is none or it cannot be read.
std::string regularFileText(kivo::FileSystem& fs, const std::string& path) {
  std::string content;
  try {
    if (fs.lookUp(path, true).kind == kivo::PathInfo::REGULAR) fs.readFile(path, content, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException&) {
    content.clear();
  }
  return content;
}

// Whether pam-auth-update's state has the winbind profile among those it last wrote.
bool stateEnablesWinbind(kivo::FileSystem& fs) {
  const std::string marker = std::string("Module: ") + WINBIND_PROFILE;
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) {
    const std::vector<std::string> lines = linetest::splitLines(regularFileText(fs, stateFile(type)));
    if (std::find(lines.begin(), lines.end(), marker) != lines.end()) return true;
  }
  return false;
}

/// A file of pam-auth-update's as it was before it ran: its text and mode, or nothing there.
struct Snapshot {
  std::string path;
  bool present = false;
  mode_t mode = 0644;
  std::string text;
};

std::vector<Snapshot> snapshotOf(kivo::FileSystem& fs, const std::vector<std::string>& paths) {
  std::vector<Snapshot> all;
  for (const std::string& path : paths) {
    Snapshot s;
    s.path = path;
    try {
      const kivo::PathInfo info = fs.lookUp(path, true);
      s.present = info.kind == kivo::PathInfo::REGULAR && fs.readFile(path, s.text, kivo::TEXT_FILE_LIMIT);
      s.mode = info.mode & 07777;
    } catch (const kivo::KIVOException&) {
      s.present = false;
    }
    all.push_back(s);
  }
  return all;
}

// Whether pam-auth-update would merge the common files with its saved profiles rather than
// refuse them as locally modified.
bool pamAuthUpdateWouldMerge(kivo::FileSystem& fs) {
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) {
    std::string saved;
    std::string current;
    try {
      if (!fs.readFile(stateFile(type), saved, kivo::TEXT_FILE_LIMIT) ||
          !fs.readFile(managedFile(type), current, kivo::TEXT_FILE_LIMIT))
        return false;
    } catch (const kivo::KIVOException&) {
      return false;
    }
    if (!pamauthupdate::typeMerges(type, saved, current)) return false;
  }
  return true;
}

bool anyManagedFileUsesWinbind(kivo::FileSystem& fs) {
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES)
    if (pamedit::usesWinbind(linetest::splitLines(regularFileText(fs, managedFile(type))),
                             pamedit::Layout::ServiceFile))
      return true;
  return false;
}

// Backs up pam-auth-update's files; those backed up now (not by an earlier run).
std::vector<std::string> backUpPamAuthUpdateFiles(Run& run);
// Runs pam-auth-update --disable winbind; false when it failed. said: what it said, or what
// went wrong.
bool runPamAuthUpdate(Run& run, std::string& said);
// Puts pam-auth-update's files back as they were before it ran.
void putBackPamAuthUpdateFiles(Run& run, const std::vector<Snapshot>& before);
// Removes the backups made now of files that are still as they were.
void dropUnchangedBackups(Run& run, const std::vector<std::string>& paths);

}  // namespace

std::vector<std::string> hostconfig::pamAuthUpdateFiles() {
  std::vector<std::string> paths{syspath::PAM_AUTH_UPDATE_SEEN};
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) paths.push_back(stateFile(type));
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) paths.push_back(managedFile(type));
  return paths;
}

bool hostconfig::disableWinbindProfile(Run& run) {
  // Once no file it manages runs pam_winbind (tessary edited them after it refused), its
  // profile's state alone changes no login: nothing is left to ask of it.
  if (!stateEnablesWinbind(run.fs) || !anyManagedFileUsesWinbind(run.fs)) return false;
  const std::string refusal = kivo::programRefusal(kivo::systemFileSystem(), syspath::PAM_AUTH_UPDATE);
  if (!refusal.empty()) {
    run.warn(
        kivo::Logger::WARNING,
        "Warning: pam-auth-update's winbind profile is left enabled: %s cannot be trusted (%s); the common-* files are "
        "edited directly.",
        syspath::PAM_AUTH_UPDATE, refusal.c_str());
    return false;
  }
  if (run.checking() && !pamAuthUpdateWouldMerge(run.fs)) {
    // It will refuse, as for local modifications: the configure run then edits the files
    // itself, and the preview shows those edits.
    run.actions.push_back(std::string("run ") + syspath::PAM_AUTH_UPDATE +
                          " --disable winbind, which refuses: the common-* files hold local modifications that it "
                          "cannot merge; they are edited directly");
    return false;
  }
  if (run.checking()) {
    run.pending.push_back(std::string("disable pam-auth-update's winbind profile (") + syspath::PAM_AUTH_UPDATE +
                          " --disable winbind, rewriting /etc/pam.d/common-* and its state under " +
                          syspath::PAM_AUTH_UPDATE_STATE + ")");
    return true;
  }
  // A package's maintainer script runs pam-auth-update too: no package run may start between
  // the backups and the last look at the files.
  const auto dpkgLock = discovery::keepPackageRunsOut("run pam-auth-update");
  const std::vector<std::string> backups = backUpPamAuthUpdateFiles(run);
  const std::vector<Snapshot> before = snapshotOf(run.fs, hostconfig::pamAuthUpdateFiles());
  const pamstack::Tree stacksBefore = hostconfig::readPamConfiguration(run.fs);
  // pam-auth-update rewrites its files itself: the run's journal keeps them as they are now.
  for (const std::string& path : hostconfig::pamAuthUpdateFiles()) {
    run.watch(path);
    if (run.journal != nullptr) run.journal->keep(path, true);
  }
  std::string said;
  const bool ran = runPamAuthUpdate(run, said);
  // What it left, so that what someone changes after a crash is told from it.
  if (run.journal != nullptr)
    for (const std::string& path : hostconfig::pamAuthUpdateFiles()) run.journal->noteWritten(path);
  // Its outcome is judged, not taken on trust: a run that failed, refused, or left stacks that
  // change who can log in is undone before tessary edits the files itself.
  bool accepted = ran && !stateEnablesWinbind(run.fs) && !anyManagedFileUsesWinbind(run.fs);
  if (accepted && !pamedit::keepsEveryLogin(stacksBefore, hostconfig::readPamConfiguration(run.fs))) {
    accepted = false;
    said = "the stacks it wrote would change who can log in";
  }
  if (!accepted) putBackPamAuthUpdateFiles(run, before);
  dropUnchangedBackups(run, backups);
  if (!accepted) {
    run.warn(
        kivo::Logger::WARNING,
        "Warning: pam-auth-update did not disable its winbind profile%s%s; the common-* files are edited directly, "
        "and \"pam-auth-update --force\" would put pam_winbind back.",
        said.empty() ? "" : ": ", said.c_str());
    return false;
  }
  run.progress("pam-auth-update disabled its winbind profile.");
  return true;
}

namespace {

std::vector<std::string> backUpPamAuthUpdateFiles(Run& run) {
  std::vector<std::string> made;
  for (const std::string& path : hostconfig::pamAuthUpdateFiles()) {
    const std::string backup = path + syspath::BACKUP_SUFFIX;
    bool fresh = false;
    try {
      fresh = run.fs.lookUp(path, false).kind == kivo::PathInfo::REGULAR &&
              run.fs.lookUp(backup, false).kind == kivo::PathInfo::MISSING;
    } catch (const kivo::KIVOException&) {
      fresh = false;  // makeBackup says what is wrong with it
    }
    files::makeBackup(run, path, true, false);
    if (fresh) made.push_back(path);
  }
  return made;
}

bool runPamAuthUpdate(Run& run, std::string& said) {
  run.progress("Running %s --disable %s", syspath::PAM_AUTH_UPDATE, WINBIND_PROFILE);
  kivo::ProcessLimits limits(std::chrono::seconds(120));
  limits.environment = {"DEBIAN_FRONTEND=noninteractive"};
  limits.captureErrors = true;
  const kivo::ProcessOutput outcome =
      run.programs.change({syspath::PAM_AUTH_UPDATE, "--disable", WINBIND_PROFILE}, limits);
  said = kivo::outputOnOneLine(outcome.out);
  if (!said.empty()) run.progress("pam-auth-update: %s", said.c_str());
  if (outcome.exited && outcome.exitStatus == 0) return true;
  said = kivo::describeRun(outcome);
  return false;
}

void putBackPamAuthUpdateFiles(Run& run, const std::vector<Snapshot>& before) {
  for (const Snapshot& file : before) {
    const std::vector<Snapshot> now = snapshotOf(run.fs, {file.path});
    if (now[0].present == file.present && now[0].text == file.text) continue;
    if (!file.present) {
      files::deleteFile(run, file.path);
    } else {
      kivo::AtomicFile copy(run.fs, file.path);
      try {
        copy.write(file.text, file.mode);
      } catch (const kivo::KIVOException& failure) {
        THROW_STEP_FAILED(rc::RENAME_FAILED, failure, "Putting back %s as it was before pam-auth-update failed",
                          file.path.c_str());
      }
      files::commitFile(copy, file.path);
    }
    run.progress("%s is put back as it was before pam-auth-update ran.", file.path.c_str());
  }
}

void dropUnchangedBackups(Run& run, const std::vector<std::string>& paths) {
  // pam-auth-update rewrites every file, changed or not: a backup of a file it left with the
  // same text is not kept, so that a later restore does not undo edits made after this run.
  for (const std::string& path : paths) {
    const std::string backup = path + syspath::BACKUP_SUFFIX;
    const std::string before = regularFileText(run.fs, backup);
    if (before.empty() || before != regularFileText(run.fs, path)) continue;
    files::deleteFile(run, backup);
    run.report.backups.erase(std::remove(run.report.backups.begin(), run.report.backups.end(), backup),
                             run.report.backups.end());
    run.progress("%s is unchanged; its backup is not kept.", path.c_str());
  }
}

}  // namespace

int hostconfig::restorePamAuthUpdateState(Run& run) {
  int restored = 0;
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES)
    restored += files::restoreBackup(run, stateFile(type)) ? 1 : 0;
  restored += files::restoreBackup(run, syspath::PAM_AUTH_UPDATE_SEEN) ? 1 : 0;
  return restored;
}
