// Backups, restore and the small file operations every edit uses.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"
#include "support/dpkg_lock.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/path.h"
#include "support/props.h"
#include "support/run_journal.h"
#include "support/system_error.h"
#include "support/trusted_path.h"

namespace {

// What is at a backup name: a backup, nothing, something that cannot be tessary's backup, or
// nothing that can be told.
enum class Entry { Present, Absent, Untrusted, Unknown };

// A backup is a regular file, or a symbolic link (the backup of a link, which keeps the owner
// of the link it copies) in a directory that only root can change. Anything else at the name
// was put there by someone else: it is neither kept as "the first backup" nor restored.
Entry lookUpBackup(kivo::FileSystem& fs, const std::string& backup) {
  try {
    const kivo::PathInfo info = fs.lookUp(backup, false);
    if (info.kind == kivo::PathInfo::MISSING) return Entry::Absent;
    if (info.kind == kivo::PathInfo::REGULAR) return Entry::Present;
    if (info.kind != kivo::PathInfo::SYMLINK) return Entry::Untrusted;
    const kivo::PathInfo directory = fs.lookUp(kivo::directoryOf(backup), false);
    return directory.uid == 0 && (directory.mode & 022) == 0 ? Entry::Present : Entry::Untrusted;
  } catch (const kivo::KIVOException&) {
    return Entry::Unknown;
  }
}

void removeQuietly(kivo::FileSystem& fs, const std::string& path) {
  try {
    fs.unlink(path);
  } catch (const kivo::KIVOException&) {
    // A leftover is removed by the next run.
  }
}

bool leadsToFile(kivo::FileSystem& fs, const std::string& path) {
  try {
    return fs.lookUp(path, true).kind == kivo::PathInfo::REGULAR;
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

[[noreturn]] void backupFailed(const std::string& source, const std::string& destination, const char* reason) {
  THROW_SETUP(rc::BACKUP_FAILED, "Backup of %s to %s failed: %s", source.c_str(), destination.c_str(), reason);
}

// Makes destination a symbolic link with the target text of the link at source, whose owner
// is in info. Neither link is followed, so what they point at is never read or changed. The
// new link gets the source link's owner under a temporary name beside destination and is
// renamed into place only then: a failure never harms an earlier entry at destination.
void copyLink(kivo::FileSystem& fs, const std::string& source, const std::string& destination,
              const kivo::PathInfo& info) {
  std::string temporary = destination + ".lnk-XXXXXX";
  // As for temporary files: root runs hold the run lock, so a link of this template can only
  // be a leftover of a run that was killed.
  if (::getuid() == 0) kivo::removeLeftovers(fs, temporary, kivo::PathInfo::SYMLINK);
  try {
    fs.symlink(fs.readLink(source), temporary);
  } catch (const kivo::KIVOException& failure) {
    backupFailed(source, destination, kivo::reasonOf(failure));
  }
  try {
    fs.setLinkOwner(temporary, info.uid, info.gid);
    fs.rename(temporary, destination);
  } catch (const kivo::KIVOException& failure) {
    removeQuietly(fs, temporary);
    backupFailed(source, destination, kivo::reasonOf(failure));
  }
  fs.syncDirectoryOf(destination);
}

}  // namespace

std::string files::timeString() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[50];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M", &local);
  return text;
}

void files::checkRootUser() {
  if (::getuid() != 0) THROW_SETUP(rc::NOT_ROOT, "The selected operation may only be run by root.");
}

void files::makeBackup(Run& run, const std::string& path, bool copy, bool timestamped) {
  const std::string backup = timestamped ? path + "-" + files::timeString() : path + syspath::BACKUP_SUFFIX;
  // Only the first backup is ever made, so it keeps the file as it was before tessary touched it.
  // A file whose backup state cannot be told is not changed: its edit could otherwise go
  // ahead with no backup, and the next run would back up the edited file as the original.
  kivo::PathInfo info;
  try {
    info = run.fs.lookUp(path, false);
  } catch (const kivo::KIVOException& failure) {
    backupFailed(path, backup, kivo::reasonOf(failure));
  }
  const Entry backupEntry = lookUpBackup(run.fs, backup);
  if (backupEntry == Entry::Unknown) backupFailed(path, backup, "its backup name cannot be examined");
  if (backupEntry == Entry::Untrusted && info.kind != kivo::PathInfo::MISSING)
    run.progress("'%s' is not a backup made by tessary; it is replaced.", backup.c_str());
  // A copy is no change of its own: a --check run shows the change it is made for, and counts
  // the backup it would make. A backup that moves the file aside is shown.
  if (copy && run.checking()) {
    if (backupEntry != Entry::Present && info.kind != kivo::PathInfo::MISSING) run.report.backups.push_back(backup);
    return;
  }
  if (backupEntry != Entry::Present && info.kind != kivo::PathInfo::MISSING) {
    // A link to a file is edited at its target and stays: the backup is a copy of what the
    // target holds. Any other link is backed up as a link with the same target.
    if (copy && !timestamped && info.kind == kivo::PathInfo::SYMLINK && !leadsToFile(run.fs, path))
      copyLink(run.fs, path, backup, info);
    else if (copy)
      files::copyFile(run, path, backup);
    else
      files::renameFile(run, path, backup);
    run.report.backups.push_back(backup);
  }
  run.progress("Existing file '%s' is backed up as '%s'", path.c_str(), backup.c_str());
}

void files::removeLeftoverTemporaries(Run& run, const std::string& templ) {
  // Root runs that change files hold the run lock, so no other run can be writing such a file
  // now: any there was left by a run that was killed.
  if (::getuid() == 0) kivo::removeLeftovers(run.fs, templ, kivo::PathInfo::REGULAR);
}

void files::copyFile(Run& run, const std::string& source, const std::string& destination) {
  // The copy is made under a temporary name and renamed into place only when complete, with
  // the source's owner, permission bits and extended attributes (access control lists,
  // security labels): a failure never harms an earlier file at the destination, no copy is
  // readable by more users than its original, and putting it back restores all of it.
  kivo::PathInfo info;
  int err = 0;
  try {
    info = run.fs.lookUp(source, true);
  } catch (const kivo::KIVOException& failure) {
    err = failure.rc();
  }
  if (err == 0 && info.kind == kivo::PathInfo::MISSING) err = ENOENT;
  if (err != 0) backupFailed(source, destination, kivo::reasonOf(err));
  if (info.kind != kivo::PathInfo::REGULAR) backupFailed(source, destination, "not a regular file");
  kivo::AtomicFile copy(run.fs, destination);
  copy.takeAttributesFrom(source);
  try {
    copy.writeCopyOf(source, info.mode);
    copy.commit();
  } catch (const kivo::KIVOException& failure) {
    backupFailed(source, destination, kivo::reasonOf(failure));
  }
}

void files::commitFile(kivo::AtomicFile& file, const std::string& path) {
  try {
    file.commit();
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::RENAME_FAILED, failure, "Rename '%s' to '%s' failed", file.temporaryName().c_str(),
                      path.c_str());
  }
}

void files::renameFile(Run& run, const std::string& from, const std::string& to) {
  try {
    run.fs.rename(from, to);
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::RENAME_FAILED, failure, "Rename '%s' to '%s' failed", from.c_str(), to.c_str());
  }
  run.fs.syncDirectoryOf(to);
}

void files::deleteFile(Run& run, const std::string& path) {
  try {
    run.fs.unlink(path);
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::DELETE_FAILED, failure, "Delete file %s failed", path.c_str());
  }
}

void files::removeQuietly(Run& run, const std::string& path) { ::removeQuietly(run.fs, path); }

void files::makeDirPath(Run& run, const std::string& filePath) { kivo::makeParentDirectories(run.fs, filePath, 0755); }

bool files::hasBackup(Run& run, const std::string& path) {
  return lookUpBackup(run.fs, path + syspath::BACKUP_SUFFIX) == Entry::Present;
}

std::string files::linkTarget(Run& run, const std::string& path) {
  kivo::PathInfo info;
  try {
    info = run.fs.lookUp(path, false);
  } catch (const kivo::KIVOException&) {
    return path;  // the write says what is wrong
  }
  if (info.kind != kivo::PathInfo::SYMLINK) return path;
  std::string target;
  try {
    target = kivo::resolveTrustedPath(run.fs, path, ::getuid());
  } catch (const kivo::UntrustedPath& refusal) {
    THROW_SETUP(rc::UNTRUSTED_PATH, "Refusing to edit %s through its link: %s", path.c_str(), refusal.what());
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::UNTRUSTED_PATH, failure, "Refusing to edit %s through its link: it cannot be followed",
                      path.c_str());
  }
  if (!leadsToFile(run.fs, target))
    THROW_SETUP(rc::UNTRUSTED_PATH, "Refusing to edit %s through its link: %s is not a regular file", path.c_str(),
                target.c_str());
  return target;
}

std::string files::editTarget(Run& run, const std::string& path) {
  const std::string target = files::linkTarget(run, path);
  if (target == path) return path;
  if (run.journal != nullptr) run.journal->addPlace("file:" + target);
  run.progress("%s is a link to %s: the edit is made there, and the link stays.", path.c_str(), target.c_str());
  return target;
}

namespace {

// A file edited through its link comes back the same way: the backup's content goes to the
// target, with the attributes it had, and the link stays. False when path is no such link.
bool restoreThroughLink(Run& run, const std::string& path, const std::string& backup) {
  try {
    if (run.fs.lookUp(path, false).kind != kivo::PathInfo::SYMLINK ||
        run.fs.lookUp(backup, false).kind != kivo::PathInfo::REGULAR)
      return false;
  } catch (const kivo::KIVOException&) {
    return false;  // the rename says what is wrong
  }
  const std::string target = files::linkTarget(run, path);
  files::copyFile(run, backup, target);
  files::deleteFile(run, backup);
  run.progress("Restored original file: %s (through its link to %s)", path.c_str(), target.c_str());
  return true;
}

}  // namespace

bool files::restoreEditedFile(Run& run, const std::string& path) {
  const std::string backup = path + syspath::BACKUP_SUFFIX;
  if (lookUpBackup(run.fs, backup) == Entry::Present && restoreThroughLink(run, path, backup)) return true;
  return files::restoreBackup(run, path);
}

bool files::restoreBackup(Run& run, const std::string& path) {
  const std::string backup = path + syspath::BACKUP_SUFFIX;
  switch (lookUpBackup(run.fs, backup)) {
    case Entry::Present:
      // Renaming over the file replaces it in one step, so it is never missing. A backup that is
      // a symbolic link is renamed as the link itself: the link comes back, its target untouched.
      files::renameFile(run, backup, path);
      run.progress("Restored original file: %s", path.c_str());
      return true;
    case Entry::Absent:
      run.progress("No backup file exists for: %s", path.c_str());
      break;
    case Entry::Untrusted:
      run.progress("Not restoring %s: %s is not a backup made by tessary.", path.c_str(), backup.c_str());
      break;
    case Entry::Unknown:
      run.progress("Unable to restore backup file for: %s", path.c_str());
      run.progress("Please restore manually if it exists: %s", backup.c_str());
      break;
  }
  return false;
}

bool files::restoreSmbConf(Run& run) {
  const std::string path = run.host.interop.sambaInfo.smbConfPath;
  // A backup by the fixed name (or something there that cannot be told or trusted) is dealt
  // with as for every file.
  if (lookUpBackup(run.fs, path + syspath::BACKUP_SUFFIX) != Entry::Absent) return files::restoreEditedFile(run, path);
  // The merge keeps time-stamped copies (smb.conf-YYYY-MM-DD-HH-MM): the earliest is the file as
  // it was before tessary first merged it. It is copied back, not moved, so that a second
  // restore gives the same file.
  const std::string earliest = files::earliestTimeStampedCopy(run, path);
  if (earliest.empty()) {
    run.progress("No backup file exists for: %s", path.c_str());
    return false;
  }
  std::string original;
  std::string now;
  try {
    if (run.fs.readFile(earliest, original, kivo::TEXT_FILE_LIMIT) &&
        run.fs.readFile(path, now, kivo::TEXT_FILE_LIMIT) && now == original) {
      run.progress("%s is as it was before tessary first changed it.", path.c_str());
      return false;
    }
  } catch (const kivo::KIVOException&) {
    // Compared or not, the copy below says what is wrong.
  }
  files::copyFile(run, earliest, files::linkTarget(run, path));
  run.progress("Restored original file: %s (from %s)", path.c_str(), earliest.c_str());
  return true;
}

std::string files::earliestTimeStampedCopy(Run& run, const std::string& path) {
  const std::string prefix = path + "-";
  std::vector<std::string> entries;
  try {
    entries = run.fs.list(kivo::directoryOf(path));
  } catch (const kivo::KIVOException&) {
    return "";
  }
  std::string earliest;
  for (const std::string& entry : entries) {
    if (entry.size() != prefix.size() + files::timeString().size() || entry.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string stamp = entry.substr(prefix.size());
    const bool stamped =
        std::all_of(stamp.begin(), stamp.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    if (stamped && lookUpBackup(run.fs, entry) == Entry::Present && (earliest.empty() || entry < earliest))
      earliest = entry;
  }
  return earliest;
}
