// On Debian, /etc/pam.d/common-* belong to pam-auth-update, which rewrites them from the
// profiles it keeps enabled in its own state (/var/lib/pam). Taking pam_winbind out of those
// files by hand leaves its winbind profile enabled: pam-auth-update then refuses every later
// update ("Local modifications to /etc/pam.d/common-*") and its --force puts pam_winbind back.
// So the winbind profile is disabled through pam-auth-update itself, after its files and its
// state are backed up.
#include <algorithm>
#include <string>
#include <vector>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_edit.h"
#include "setup/system_paths.h"
#include "support/dpkg_lock.h"
#include "support/dynamic_library.h"
#include "support/file_system.h"
#include "support/process.h"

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

bool anyManagedFileUsesWinbind(kivo::FileSystem& fs) {
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES)
    if (pamedit::usesWinbind(linetest::splitLines(regularFileText(fs, managedFile(type))),
                             pamedit::Layout::ServiceFile))
      return true;
  return false;
}

}  // namespace

std::vector<std::string> SambaSetup::pamAuthUpdateFiles() {
  std::vector<std::string> paths{syspath::PAM_AUTH_UPDATE_SEEN};
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) paths.push_back(stateFile(type));
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) paths.push_back(managedFile(type));
  return paths;
}

bool SambaSetup::disableWinbindProfile() {
  if (!stateEnablesWinbind(fs_)) return false;
  const std::string refusal = kivo::programRefusal(kivo::systemFileSystem(), syspath::PAM_AUTH_UPDATE);
  if (!refusal.empty()) {
    warn(
        kivo::Logger::WARNING,
        "Warning: pam-auth-update's winbind profile is left enabled: %s cannot be trusted (%s); the common-* files are "
        "edited directly.",
        syspath::PAM_AUTH_UPDATE, refusal.c_str());
    return false;
  }
  if (checking()) {
    pending_.push_back(std::string("disable pam-auth-update's winbind profile (") + syspath::PAM_AUTH_UPDATE +
                       " --disable winbind, rewriting /etc/pam.d/common-* and its state under " +
                       syspath::PAM_AUTH_UPDATE_STATE + ")");
    return true;
  }
  const std::string said = runPamAuthUpdateAlone();
  if (stateEnablesWinbind(fs_) || anyManagedFileUsesWinbind(fs_)) {
    warn(kivo::Logger::WARNING,
         "Warning: pam-auth-update did not disable its winbind profile%s%s; the common-* files are edited directly, "
         "and \"pam-auth-update --force\" would put pam_winbind back.",
         said.empty() ? "" : ": ", said.c_str());
    return false;
  }
  progress("pam-auth-update disabled its winbind profile.");
  return true;
}

std::string SambaSetup::runPamAuthUpdateAlone() {
  // A package's maintainer script runs pam-auth-update too: no package run may start between
  // the backups and the last look at the files.
  const auto dpkgLock = keepPackageRunsOut("run pam-auth-update");
  const std::vector<std::string> backups = backUpPamAuthUpdateFiles();
  const std::string said = runPamAuthUpdate();
  dropUnchangedBackups(backups);
  return said;
}

std::vector<std::string> SambaSetup::backUpPamAuthUpdateFiles() {
  std::vector<std::string> made;
  for (const std::string& path : pamAuthUpdateFiles()) {
    const std::string backup = path + syspath::BACKUP_SUFFIX;
    bool fresh = false;
    try {
      fresh = fs_.lookUp(path, false).kind == kivo::PathInfo::REGULAR &&
              fs_.lookUp(backup, false).kind == kivo::PathInfo::MISSING;
    } catch (const kivo::KIVOException&) {
      fresh = false;  // makeBackup says what is wrong with it
    }
    makeBackup(path, true, false);
    if (fresh) made.push_back(path);
  }
  return made;
}

std::string SambaSetup::runPamAuthUpdate() {
  progress("Running %s --disable %s", syspath::PAM_AUTH_UPDATE, WINBIND_PROFILE);
  kivo::ProcessLimits limits(std::chrono::seconds(120));
  limits.environment = {"DEBIAN_FRONTEND=noninteractive"};
  limits.captureErrors = true;
  const kivo::ProcessOutput run = kivo::runCapture({syspath::PAM_AUTH_UPDATE, "--disable", WINBIND_PROFILE}, limits);
  const std::string said = kivo::outputOnOneLine(run.out);
  if (!said.empty()) progress("pam-auth-update: %s", said.c_str());
  if (!run.exited || run.exitStatus != 0) return kivo::describeRun(run);
  return said;
}

void SambaSetup::dropUnchangedBackups(const std::vector<std::string>& paths) {
  // pam-auth-update rewrites every file, changed or not: a backup of a file it left with the
  // same text is not kept, so that a later restore does not undo edits made after this run.
  for (const std::string& path : paths) {
    const std::string backup = path + syspath::BACKUP_SUFFIX;
    const std::string before = regularFileText(fs_, backup);
    if (before.empty() || before != regularFileText(fs_, path)) continue;
    deleteFile(backup);
    progress("%s is unchanged; its backup is not kept.", path.c_str());
  }
}

int SambaSetup::restorePamAuthUpdateState() {
  int restored = 0;
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) restored += restoreBackup(stateFile(type)) ? 1 : 0;
  restored += restoreBackup(syspath::PAM_AUTH_UPDATE_SEEN) ? 1 : 0;
  return restored;
}
