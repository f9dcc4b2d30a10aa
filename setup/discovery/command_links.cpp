// Links the supported Samba's commands into /usr/sbin and /usr/bin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "setup/samba_setup.h"
#include "setup/system_paths.h"
#include "support/console.h"
#include "support/dpkg_lock.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/path.h"

namespace {

const char* const LINK_SUFFIX = ".tessary-new";

// Whether the entry at path (st from lstat) can be opened for writing: 0, or the reason.
// Only regular files are opened, so a FIFO cannot block the run and a device node sees no
// open; a directory is refused as an open would refuse it.
int writeProbe(const std::string& path, const struct stat& st) {
  struct stat target = st;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) != 0) return errno;
  if (S_ISDIR(target.st_mode)) return EISDIR;
  if (!S_ISREG(target.st_mode)) return 0;
  const int flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISLNK(st.st_mode) ? 0 : O_NOFOLLOW);
  kivo::UniqueFd probe(::open(path.c_str(), flags));
  return probe.valid() ? 0 : errno;
}

// Gives the file at path its backup name as a second name, so it stays in place until the
// link replaces it. False when there is a backup already or the file system has no hard
// links; makeBackup then takes over.
bool linkedAsBackup(kivo::FileSystem& fs, const std::string& path) {
  const std::string backup = path + syspath::BACKUP_SUFFIX;
  try {
    if (fs.lookUp(backup, false).kind != kivo::PathInfo::MISSING) return false;
    fs.link(path, backup);
  } catch (const kivo::KIVOException&) {
    return false;
  }
  fs.syncDirectoryOf(backup);
  return true;
}

}  // namespace

void SambaSetup::warn(int level, const char* format, ...) {
  char text[kivo::MESSAGE_BUFFER_SIZE * 2];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logger_->log(level, "%s", text);
  kivo::writeConsole(stderr, std::string(text) + "\n");
  runReport.warnings.push_back(text);
}

std::vector<std::pair<std::string, std::string>> SambaSetup::commandLinks() {
  std::vector<std::pair<std::string, std::string>> links;
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) {
    const std::string sourceDirectory = params->basePath + pass.sourceSuffix;
    std::vector<std::string> entries;
    try {
      entries = fs_.list(sourceDirectory);
    } catch (const kivo::KIVOException&) {
      continue;
    }
    for (const std::string& entry : entries) {
      const std::string name = kivo::Path(entry).name();
      links.emplace_back(sourceDirectory + "/" + name, std::string(pass.linkDirectory) + "/" + name);
    }
  }
  return links;
}

void SambaSetup::genSymLinks() {
  if (params->basePath.compare(0, 4, "/usr") == 0) return;
  const std::vector<std::pair<std::string, std::string>> links = commandLinks();
  askDpkgAbout(links);
  const auto dpkgLock = keepPackageRunsOutOfLinks(links, false);
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) {
    const std::string sourceDirectory = params->basePath + pass.sourceSuffix;
    try {
      makeSymLinks(sourceDirectory, pass.linkDirectory);
    } catch (const kivo::SambaSetupException& failure) {
      warn(kivo::Logger::WARNING, "%s", failure.what());
      warn(kivo::Logger::WARNING, "Warning: cannot make the Zenthra Samba symlinks at %s.", pass.linkDirectory);
      warn(kivo::Logger::WARNING,
           "Please make sure %s is writable and re-run this program again.\n"
           "Or add the Zenthra Samba %s to your PATH so that the\n"
           "Zenthra Samba binaries are always used.",
           pass.linkDirectory, sourceDirectory.c_str());
    }
  }
}

void SambaSetup::makeSymLinks(const std::string& sourceDir, std::string linkDir) {
  std::vector<std::string> entries;
  try {
    entries = fs_.list(sourceDir);
  } catch (const kivo::KIVOException&) {
    return;  // a source directory that cannot be listed links nothing
  }
  for (const std::string& entry : entries) {
    const std::string name = kivo::Path(entry).name();
    const std::string source = sourceDir + "/" + name;
    if (contains(source, ".old", true)) continue;
    linkCommand(source, linkDir + "/" + name);
  }
}

void SambaSetup::makeSymLink(const std::string& source, std::string link) {
  progress("Making symlink %s -> %s", link.c_str(), source.c_str());
  // The new link is made beside the entry and renamed over it, so the command is never
  // missing; a leftover of a run that died has this fixed name and the next run replaces it.
  std::string temporary = link + LINK_SUFFIX;
  try {
    if (fs_.lookUp(temporary, false).kind != kivo::PathInfo::MISSING) fs_.unlink(temporary);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::DELETE_FAILED, "Delete file %s failed: %s", temporary.c_str(), std::strerror(failure.rc()));
  }
  try {
    fs_.symlink(source, temporary);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SYMLINK_FAILED, "Make symlink %s failed: %s", link.c_str(), std::strerror(failure.rc()));
  }
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    // A preview only looks: the probe opens the file for writing.
    const int unwritable = checking() ? 0 : writeProbe(link, st);
    if (unwritable != 0)
      warn(kivo::Logger::WARNING,
           "Unable to open file '%s' for writing, subsequent attempt to create symlink might failed (reason=%s)",
           link.c_str(), std::strerror(unwritable));
    // Whatever the probe found, a file the link may replace is backed up first: a command that
    // is running (ETXTBSY) is replaced all the same. A link is only replaced, never backed up;
    // a directory cannot be replaced.
    if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
      if (linkedAsBackup(fs_, link))
        progress("Existing file '%s' is backed up as '%s'", link.c_str(), (link + syspath::BACKUP_SUFFIX).c_str());
      else
        makeBackup(link, false, false);
    }
  }
  try {
    fs_.rename(temporary, link);
  } catch (const kivo::KIVOException& failure) {
    try {
      fs_.unlink(temporary);
    } catch (const kivo::KIVOException&) {
      // The next run replaces a leftover of this fixed name.
    }
    THROW_SETUP(rc::DELETE_FAILED, "Delete file %s failed: %s", link.c_str(), std::strerror(failure.rc()));
  }
  fs_.syncDirectoryOf(link);
}
