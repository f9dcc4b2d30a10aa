// On Debian, /etc/pam.d/common-* belong to pam-auth-update, which rewrites them from the
// profiles it keeps enabled in its own state (/var/lib/pam). Taking pam_winbind out of those
// files by hand leaves its winbind profile enabled: pam-auth-update then refuses every later
// update ("Local modifications to /etc/pam.d/common-*") and its --force puts pam_winbind back.
// So the winbind profile is disabled through pam-auth-update itself, after its files and its
// state are backed up, and with it every other profile (a site's own, in its profile directory)
// that would put pam_winbind back into those files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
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
#include "support/outside_values.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/run_journal.h"
#include "support/system_error.h"
#include "support/trusted_path.h"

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

// A profile larger than this is not read: pam-auth-update's own are a few hundred bytes.
constexpr std::size_t PROFILE_LIMIT = std::size_t{1} << 20;

/// What pam-auth-update's state says it last wrote: each profile it names (in the order the
/// state names them), with its lines of every type, each with its type in front.
using SavedProfiles = std::vector<std::pair<std::string, std::vector<std::string>>>;

SavedProfiles savedProfiles(kivo::FileSystem& fs) {
  SavedProfiles all;
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES) {
    const std::string realType = std::strcmp(type, "session-noninteractive") == 0 ? "session" : type;
    for (const auto& section : pamauthupdate::savedProfiles(regularFileText(fs, stateFile(type)))) {
      auto held = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.first == section.first; });
      if (held == all.end()) held = all.insert(all.end(), {section.first, {}});
      for (const std::string& line : section.second) held->second.push_back(realType + "\t" + line);
    }
  }
  return all;
}

// Whether pam-auth-update's state has any of these profiles among those it last wrote.
bool stateEnablesAny(kivo::FileSystem& fs, const std::vector<std::string>& names) {
  for (const auto& [name, lines] : savedProfiles(fs))
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  return false;
}

// Whether libpam would run pam_winbind from such lines in a common file: as a module, not in a
// comment or as another module's argument.
bool runsWinbind(const std::vector<std::string>& lines) {
  return pamedit::usesWinbind(lines, pamedit::Layout::ServiceFile);
}

/// The profile directory, resolved where only root could have placed its links and
/// directories; empty when it is not such a directory (why says what is wrong with it).
std::string trustedProfileDirectory(kivo::FileSystem& fs, std::string& why) {
  try {
    const std::string resolved = kivo::resolveTrustedPath(fs, syspath::PAM_AUTH_UPDATE_PROFILES, 0);
    const kivo::PathInfo info = fs.lookUp(resolved, false);
    if (info.kind == kivo::PathInfo::MISSING) return "";
    if (info.kind != kivo::PathInfo::DIRECTORY) {
      why = resolved + " is not a directory";
    } else if (info.uid != 0 || (info.mode & 022) != 0) {
      why = resolved + " could be changed by a user other than root";
    } else {
      return resolved;
    }
  } catch (const kivo::KIVOException& failure) {
    why = kivo::reasonOf(failure);
  }
  return "";
}

/// A profile read as untrusted input: only a file that root owns and nobody else can write,
/// reached through links and directories that only root could have placed, no larger than
/// PROFILE_LIMIT. False, with why, when it is not read ("" when there is no such profile).
bool readProfile(kivo::FileSystem& fs, const std::string& directory, const std::string& name, std::string& text,
                 std::string& why) {
  why.clear();
  if (directory.empty() || !pamauthupdate::isPlainProfileName(name)) return false;
  try {
    const std::string resolved = kivo::resolveTrustedPath(fs, directory + "/" + name, 0);
    const kivo::PathInfo info = fs.lookUp(resolved, true);
    if (info.kind == kivo::PathInfo::MISSING) return false;
    if (info.kind != kivo::PathInfo::REGULAR) {
      why = resolved + " is not a regular file";
    } else if (info.uid != 0 || (info.mode & 022) != 0) {
      why = resolved + " could be changed by a user other than root";
    } else if (fs.readFile(resolved, text, PROFILE_LIMIT)) {
      return true;
    }
  } catch (const kivo::KIVOException& failure) {
    why = failure.rc() == EFBIG ? "it is larger than " + std::to_string(PROFILE_LIMIT) + " bytes"
                                : std::string(kivo::reasonOf(failure));
  }
  return false;
}

// The names pam-auth-update itself passes over in its profile directory.
bool isProfileEntry(const std::string& name) {
  if (name == "." || name == ".." || name.empty() || name.back() == '~') return false;
  return !(name.size() > 2 && name.front() == '#' && name.back() == '#');
}

/// The profiles that are to be disabled so that pam-auth-update no longer writes pam_winbind.
struct WinbindProfiles {
  /// What pam-auth-update is asked to disable: the winbind profile first, when it is enabled.
  std::vector<std::string> names;
  /// Why some profile could not be judged or passed on, one warning each.
  std::vector<std::string> warnings;
  /// Whether one of names is enabled now: those not seen yet only go with such a one, since
  /// pam-auth-update writes nothing of theirs until it runs.
  bool anyEnabled = false;
};

// Every profile that pam-auth-update would write pam_winbind from: the enabled ones whose lines
// name it (in its state, or in the profile it would write them from next), and with them those it
// has not seen yet and enables by default, which the run that disables them would enable.
WinbindProfiles winbindProfiles(kivo::FileSystem& fs) {
  WinbindProfiles found;
  std::string directoryWhy;
  const std::string directory = trustedProfileDirectory(fs, directoryWhy);
  if (!directoryWhy.empty())
    found.warnings.push_back(std::string("the profiles in ") + syspath::PAM_AUTH_UPDATE_PROFILES + " are not read (" +
                             directoryWhy + "); the enabled ones are judged on their state alone");
  // Adds a profile to those to disable; false when its name cannot be passed on.
  auto add = [&](const std::string& name) {
    if (std::find(found.names.begin(), found.names.end(), name) != found.names.end()) return true;
    if (!pamauthupdate::isPlainProfileName(name)) {
      found.warnings.push_back("the profile \"" + kivo::printable(name) +
                               "\" names pam_winbind, but its name cannot be passed to pam-auth-update");
      return false;
    }
    if (name == WINBIND_PROFILE)
      found.names.insert(found.names.begin(), name);
    else
      found.names.push_back(name);
    return true;
  };
  std::set<std::string> enabled;
  for (const auto& [name, lines] : savedProfiles(fs)) {
    enabled.insert(name);
    std::string text;
    std::string why;
    const bool read = readProfile(fs, directory, name, text, why);
    if (name == WINBIND_PROFILE || runsWinbind(lines) ||
        (read && runsWinbind(pamauthupdate::parseProfile(text).lines))) {
      found.anyEnabled = add(name) || found.anyEnabled;
    } else if (!why.empty())
      found.warnings.push_back("the enabled profile " + kivo::printable(name) + " is not read (" + why +
                               "); whether it names pam_winbind is judged on its state alone");
  }
  if (directory.empty()) return found;
  std::vector<std::string> entries;
  try {
    entries = fs.list(directory);
  } catch (const kivo::KIVOException& failure) {
    found.warnings.push_back("the profiles in " + directory + " cannot be listed (" + kivo::reasonOf(failure) + ")");
    return found;
  }
  const std::vector<std::string> seenLines = linetest::splitLines(regularFileText(fs, syspath::PAM_AUTH_UPDATE_SEEN));
  const std::set<std::string> seen(seenLines.begin(), seenLines.end());
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    const std::string name = entry.substr(entry.rfind('/') + 1);
    if (!isProfileEntry(name) || enabled.count(name) != 0 || seen.count(name) != 0) continue;
    std::string text;
    std::string why;
    if (!readProfile(fs, directory, name, text, why)) {
      if (!why.empty() || !pamauthupdate::isPlainProfileName(name))
        found.warnings.push_back("the new profile " + kivo::printable(name) + " is not read (" +
                                 (why.empty() ? "its name cannot be passed to pam-auth-update" : why) +
                                 "); pam-auth-update may enable it");
      continue;
    }
    const pamauthupdate::Profile profile = pamauthupdate::parseProfile(text);
    if (profile.byDefault && runsWinbind(profile.lines)) add(name);
  }
  return found;
}

// "winbind profile", or with the others: "winbind profile and the profiles a, b, which name
// pam_winbind"; without it: "profile a, which names pam_winbind".
std::string describeProfiles(const std::vector<std::string>& names) {
  const bool winbind = !names.empty() && names.front() == WINBIND_PROFILE;
  const std::vector<std::string> others(names.begin() + (winbind ? 1 : 0), names.end());
  std::string text = winbind ? "winbind profile" : "";
  if (others.empty()) return text;
  if (winbind) text += " and the ";
  text += others.size() == 1 ? "profile " : "profiles ";
  for (std::size_t i = 0; i < others.size(); ++i) text += (i == 0 ? "" : ", ") + others[i];
  return text + (others.size() == 1 ? ", which names pam_winbind" : ", which name pam_winbind");
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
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
// Runs pam-auth-update --disable with the profiles; false when it failed. said: what it said,
// or what went wrong.
bool runPamAuthUpdate(Run& run, const std::vector<std::string>& profiles, std::string& said);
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
  // Once no file it manages runs pam_winbind (tessary edited them after it refused), the
  // profiles' state alone changes no login: nothing is left to ask of it.
  WinbindProfiles profiles = winbindProfiles(run.fs);
  if (!profiles.anyEnabled || !anyManagedFileUsesWinbind(run.fs)) return false;
  const std::string refusal = kivo::programRefusal(kivo::systemFileSystem(), syspath::PAM_AUTH_UPDATE);
  if (!refusal.empty()) {
    run.warn(kivo::Logger::WARNING,
             "Warning: pam-auth-update's %s is left enabled: %s cannot be trusted (%s); the common-* files are "
             "edited directly.",
             describeProfiles(profiles.names).c_str(), syspath::PAM_AUTH_UPDATE, refusal.c_str());
    return false;
  }
  if (run.checking() && !pamAuthUpdateWouldMerge(run.fs)) {
    // It will refuse, as for local modifications: the configure run then edits the files
    // itself, and the preview shows those edits.
    run.actions.push_back(std::string("run ") + syspath::PAM_AUTH_UPDATE + " --disable " + joined(profiles.names) +
                          ", which refuses: the common-* files hold local modifications that it "
                          "cannot merge; they are edited directly");
    return false;
  }
  if (run.checking()) {
    for (const std::string& warning : profiles.warnings)
      run.warn(kivo::Logger::WARNING, "Warning: %s.", warning.c_str());
    run.pending.push_back("disable pam-auth-update's " + describeProfiles(profiles.names) + " (" +
                          syspath::PAM_AUTH_UPDATE + " --disable " + joined(profiles.names) +
                          ", rewriting /etc/pam.d/common-* and its state under " + syspath::PAM_AUTH_UPDATE_STATE +
                          ")");
    return true;
  }
  // A package's maintainer script runs pam-auth-update too: no package run may start between
  // the backups and the last look at the files. The profiles are chosen again under the lock:
  // a package may have brought one meanwhile.
  const auto dpkgLock = discovery::keepPackageRunsOut("run pam-auth-update");
  profiles = winbindProfiles(run.fs);
  if (!profiles.anyEnabled || !anyManagedFileUsesWinbind(run.fs)) return false;
  for (const std::string& warning : profiles.warnings) run.warn(kivo::Logger::WARNING, "Warning: %s.", warning.c_str());
  const std::vector<std::string> backups = backUpPamAuthUpdateFiles(run);
  const std::vector<Snapshot> before = snapshotOf(run.fs, hostconfig::pamAuthUpdateFiles());
  const pamstack::Tree stacksBefore = hostconfig::readPamConfiguration(run.fs);
  // pam-auth-update rewrites its files itself: the run's journal keeps them as they are now.
  for (const std::string& path : hostconfig::pamAuthUpdateFiles()) {
    run.watch(path);
    if (run.journal != nullptr) run.journal->keep(path, true);
  }
  std::string said;
  // One run disables them all: each run of it rewrites every common file, and a run that
  // disabled only some would leave the others' pam_winbind in them. --disable, not --remove:
  // --remove leaves them out of the profiles it has seen, so that its next --package run takes
  // those enabled by default for new ones and enables them again.
  const bool ran = runPamAuthUpdate(run, profiles.names, said);
  // What it left, so that what someone changes after a crash is told from it.
  if (run.journal != nullptr)
    for (const std::string& path : hostconfig::pamAuthUpdateFiles()) run.journal->noteWritten(path);
  // Its outcome is judged, not taken on trust: a run that failed, refused, or left stacks that
  // change who can log in is undone before tessary edits the files itself.
  bool accepted = ran && !stateEnablesAny(run.fs, profiles.names) && !anyManagedFileUsesWinbind(run.fs);
  // What it said (a refusal) tells best why; where it said nothing, what it left does.
  if (ran && !accepted && said.empty())
    said = anyManagedFileUsesWinbind(run.fs) ? "the common-* files it wrote still run pam_winbind"
                                             : "its state still enables them";
  if (accepted && !pamedit::keepsEveryLogin(stacksBefore, hostconfig::readPamConfiguration(run.fs))) {
    accepted = false;
    said = "the stacks it wrote would change who can log in";
  }
  if (!accepted) putBackPamAuthUpdateFiles(run, before);
  dropUnchangedBackups(run, backups);
  const std::string described = describeProfiles(profiles.names);
  if (!accepted) {
    run.warn(kivo::Logger::WARNING,
             "Warning: pam-auth-update did not disable its %s%s%s; the common-* files are edited directly, "
             "and \"pam-auth-update --force\" would put pam_winbind back.",
             described.c_str(), said.empty() ? "" : ": ", said.c_str());
    return false;
  }
  run.progress("pam-auth-update disabled its %s.", described.c_str());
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

bool runPamAuthUpdate(Run& run, const std::vector<std::string>& profiles, std::string& said) {
  run.progress("Running %s --disable %s", syspath::PAM_AUTH_UPDATE, joined(profiles).c_str());
  kivo::ProcessLimits limits(std::chrono::seconds(120));
  limits.environment = {"DEBIAN_FRONTEND=noninteractive"};
  limits.captureErrors = true;
  std::vector<std::string> command{syspath::PAM_AUTH_UPDATE, "--disable"};
  command.insert(command.end(), profiles.begin(), profiles.end());
  const kivo::ProcessOutput outcome = run.programs.change(command, limits);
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
