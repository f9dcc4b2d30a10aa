// Backups, restore and the small file operations every edit uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "setup/samba_setup.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/path.h"
#include "support/props.h"
#include "support/system_error.h"

namespace {

// The result of looking for a directory entry without following a final link.
enum class Entry { Present, Absent, Unknown };

Entry lookUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Entry::Present;
  return errno == ENOENT ? Entry::Absent : Entry::Unknown;
}

// Copies every byte of one open file to another; false with errno set on failure.
bool copyBytes(int from, int to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return false;
      done += written;
    }
  }
}

// Makes destination a symbolic link with the target text of the link at source, whose lstat is
// st. Neither link is followed, so what they point at is never read or changed. The new link
// gets the source link's owner under a temporary name beside destination and is renamed into
// place only then: a failure never harms an earlier entry at destination.
void copyLink(const std::string& source, const std::string& destination, const struct stat& st) {
  const auto failed = [&](const char* reason) {
    THROW_SETUP(rc::BACKUP_FAILED, "Backup of %s to %s failed: %s", source.c_str(), destination.c_str(), reason);
  };
  std::string temporary = destination + ".lnk-XXXXXX";
  // As for temporary files: root runs hold the run lock, so a link of this template can only
  // be a leftover of a run that was killed.
  if (::getuid() == 0) kivo::removeTemporaryLinksOf(temporary);
  try {
    kivo::createTemporaryLink(temporary, kivo::readSymbolicLink(source));
  } catch (const kivo::KIVOException& failure) {
    failed(std::strerror(failure.rc()));
  }
  if (::lchown(temporary.c_str(), st.st_uid, st.st_gid) != 0) {
    // Only root can give the link another owner; otherwise it stays the caller's.
  }
  try {
    kivo::systemFileSystem().rename(temporary, destination);
  } catch (const kivo::KIVOException& failure) {
    ::unlink(temporary.c_str());
    failed(std::strerror(failure.rc()));
  }
  kivo::syncDirectoryOf(destination);
}

}  // namespace

std::string SambaSetup::timeString() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[50];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M", &local);
  return text;
}

void SambaSetup::makeBackup(const std::string& path, bool copy, bool timestamped) {
  const std::string backup = timestamped ? path + "-" + timeString() : path + syspath::BACKUP_SUFFIX;
  // Only the first backup is ever made, so it keeps the file as it was before tessary touched it.
  struct stat st {};
  if (lookUp(backup) == Entry::Absent && ::lstat(path.c_str(), &st) == 0) {
    // A symbolic link is backed up as a link with the same target, so restore brings back the
    // link (e.g. into /etc/authselect) rather than a copy of what it pointed at.
    if (copy && !timestamped && S_ISLNK(st.st_mode))
      copyLink(path, backup, st);
    else if (copy)
      copyFile(path, backup);
    else
      renameFile(path, backup);
  }
  progress("Existing file '%s' is backed up as '%s'", path.c_str(), backup.c_str());
}

void SambaSetup::removeLeftoverTemporaries(const std::string& templ) {
  // Root runs that change files hold the run lock, so no other run can be writing such a file
  // now: any there was left by a run that was killed.
  if (::getuid() == 0) kivo::removeTemporariesOf(templ);
}

std::string SambaSetup::temporaryTemplateFor(const std::string& path) {
  std::string templ = path + ".tmp-XXXXXX";
  removeLeftoverTemporaries(templ);
  return templ;
}

void SambaSetup::copyFile(const std::string& source, const std::string& destination) {
  // The copy is made under a temporary name and renamed into place only when complete, with
  // the source's owner and permission bits: a failure never harms an earlier file at the
  // destination, and no copy is readable by more users than its original.
  const auto failed = [&](const char* reason) {
    THROW_SETUP(rc::BACKUP_FAILED, "Backup of %s to %s failed: %s", source.c_str(), destination.c_str(), reason);
  };
  kivo::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) failed("not a regular file");
  std::string temporary = temporaryTemplateFor(destination);
  kivo::UniqueFd out;
  try {
    out = kivo::createTemporaryFile(temporary, 0600);
  } catch (const kivo::KIVOException& failure) {
    failed(std::strerror(failure.rc()));
  }
  kivo::FileSystem& fs = kivo::systemFileSystem();
  try {
    // The copy keeps the extended attributes too (access control lists, security labels), so
    // that putting it back restores them.
    fs.copyAttributes(source, out.get(), temporary);
    fs.setOwnerAndMode(out.get(), st.st_uid, st.st_gid, st.st_mode & 07777, temporary);
  } catch (const kivo::KIVOException& failure) {
    out.reset();
    ::unlink(temporary.c_str());
    failed(std::strerror(failure.rc()));
  }
  int err = 0;
  if (!copyBytes(in.get(), out.get())) err = errno;
  try {
    if (err == 0) {
      fs.sync(out.get(), temporary);
      fs.close(out.release(), temporary);
      fs.rename(temporary, destination);
    }
  } catch (const kivo::KIVOException& failure) {
    err = failure.rc();
  }
  if (err != 0) {
    out.reset();
    ::unlink(temporary.c_str());
    failed(std::strerror(err));
  }
  fs.syncDirectoryOf(destination);
}

void SambaSetup::commitFile(kivo::AtomicFile& file, const std::string& path) {
  try {
    file.commit();
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::RENAME_FAILED, "Rename '%s' to '%s' failed: %s", file.temporaryName().c_str(), path.c_str(),
                std::strerror(failure.rc()));
  }
}

void SambaSetup::renameFile(const std::string& from, const std::string& to) {
  kivo::FileSystem& fs = kivo::systemFileSystem();
  try {
    fs.rename(from, to);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::RENAME_FAILED, "Rename '%s' to '%s' failed: %s", from.c_str(), to.c_str(),
                std::strerror(failure.rc()));
  }
  fs.syncDirectoryOf(to);
}

void SambaSetup::deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    THROW_SETUP(rc::DELETE_FAILED, "Delete file %s failed: %s", path.c_str(), std::strerror(errno));
}

void SambaSetup::makeDirPath(const std::string& filePath) {
  kivo::Path directory(filePath);
  directory.dropLast();
  if (!directory.exists()) kivo::createDirectories(directory, 0755);
}

void SambaSetup::restoreBackup(const std::string& path) {
  const std::string backup = path + syspath::BACKUP_SUFFIX;
  switch (lookUp(backup)) {
    case Entry::Present:
      // Renaming over the file replaces it in one step, so it is never missing. A backup that is
      // a symbolic link is renamed as the link itself: the link comes back, its target untouched.
      renameFile(backup, path);
      progress("Restored original file: %s", path.c_str());
      break;
    case Entry::Absent:
      progress("No backup file exists for: %s", path.c_str());
      break;
    case Entry::Unknown:
      progress("Unable to restore backup file for: %s", path.c_str());
      progress("Please restore manually if it exists: %s", backup.c_str());
      break;
  }
}

void SambaSetup::restoreBackups() {
  checkRootUser();
  restoreBackup(syspath::NSSWITCH);
  restoreBackup(interop.sambaInfo.smbConfPath);
  restoreBackup(kivo::AGENT_CONFIG_PATH);
  std::vector<std::string> entries;
  try {
    entries = kivo::listDirectory(syspath::PAM_DIRECTORY);
  } catch (const kivo::KIVOException&) {
    restoreBackup(syspath::PAM_CONF);
    return;
  }
  // The listing is taken first: restoring renames entries of the directory being listed.
  for (const std::string& entry : entries) restoreBackup(entry);
}
