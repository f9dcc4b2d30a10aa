// Links the supported Samba's commands into /usr/sbin and /usr/bin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "setup/discovery/command_linker.h"
#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "setup/system_paths.h"
#include "support/console.h"
#include "support/dpkg_lock.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/path.h"

namespace {

const char* const LINK_SUFFIX = ".tessary-new";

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

discovery::CommandLinker::Links discovery::CommandLinker::commandLinks() {
  std::vector<std::pair<std::string, std::string>> links;
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) {
    const std::string sourceDirectory = run.params.basePath + pass.sourceSuffix;
    std::vector<std::string> entries;
    try {
      entries = run.fs.list(sourceDirectory);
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

void discovery::CommandLinker::genSymLinks() {
  if (run.params.basePath.compare(0, 4, "/usr") == 0) return;
  const Links links = commandLinks();
  askDpkgAbout(links);
  const auto dpkgLock = keepPackageRunsOutOfLinks(links, false);
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) {
    const std::string sourceDirectory = run.params.basePath + pass.sourceSuffix;
    try {
      makeSymLinks(sourceDirectory, pass.linkDirectory);
    } catch (const kivo::SambaSetupException& failure) {
      run.warn(kivo::Logger::WARNING, "%s", failure.what());
      run.warn(kivo::Logger::WARNING, "Warning: cannot make the Zenthra Samba symlinks at %s.", pass.linkDirectory);
      run.warn(kivo::Logger::WARNING,
               "Please make sure %s is writable and re-run this program again.\n"
               "Or add the Zenthra Samba %s to your PATH so that the\n"
               "Zenthra Samba binaries are always used.",
               pass.linkDirectory, sourceDirectory.c_str());
    }
  }
}

void discovery::CommandLinker::makeSymLinks(const std::string& sourceDir, const std::string& linkDir) {
  std::vector<std::string> entries;
  try {
    entries = run.fs.list(sourceDir);
  } catch (const kivo::KIVOException&) {
    return;  // a source directory that cannot be listed links nothing
  }
  for (const std::string& entry : entries) {
    const std::string name = kivo::Path(entry).name();
    const std::string source = sourceDir + "/" + name;
    if (linetest::contains(source, ".old", true)) continue;
    linkCommand(source, linkDir + "/" + name);
  }
}

void discovery::CommandLinker::makeSymLink(const std::string& source, const std::string& link) {
  run.progress("Making symlink %s -> %s", link.c_str(), source.c_str());
  // A link that points there already stays: a second run changes nothing.
  try {
    if (run.fs.lookUp(link, false).kind == kivo::PathInfo::SYMLINK && run.fs.readLink(link) == source) return;
  } catch (const kivo::KIVOException&) {
    // Made anew below, which says what is wrong.
  }
  // The new link is made beside the entry and renamed over it, so the command is never
  // missing; a leftover of a run that died has this fixed name and the next run replaces it.
  std::string temporary = link + LINK_SUFFIX;
  try {
    if (run.fs.lookUp(temporary, false).kind != kivo::PathInfo::MISSING) run.fs.unlink(temporary);
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::DELETE_FAILED, failure, "Delete file %s failed", temporary.c_str());
  }
  try {
    run.fs.symlink(source, temporary);
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::SYMLINK_FAILED, failure, "Make symlink %s failed", link.c_str());
  }
  // A step that stops leaves no link of its own behind, and the command as it was.
  Aside aside = Aside::Nothing;
  try {
    aside = moveAside(link);
    run.fs.rename(temporary, link);
  } catch (const kivo::KIVOException& failure) {
    files::removeQuietly(run, temporary);
    putBack(link, aside);
    if (dynamic_cast<const kivo::SambaSetupException*>(&failure) != nullptr) throw;
    THROW_STEP_FAILED(rc::RENAME_FAILED, failure, "Rename '%s' to '%s' failed", temporary.c_str(), link.c_str());
  }
  run.fs.syncDirectoryOf(link);
}

discovery::CommandLinker::Aside discovery::CommandLinker::moveAside(const std::string& link) {
  const std::string backup = link + syspath::BACKUP_SUFFIX;
  kivo::PathInfo::Kind kind = kivo::PathInfo::MISSING;
  try {
    kind = run.fs.lookUp(link, false).kind;
  } catch (const kivo::KIVOException& failure) {
    // What cannot be told cannot be backed up: the link would replace it unsaved.
    THROW_STEP_FAILED(rc::BACKUP_FAILED, failure, "Backup of %s to %s failed", link.c_str(), backup.c_str());
  }
  if (kind == kivo::PathInfo::MISSING) return Aside::Nothing;
  // A preview only looks: the probe opens the file for writing.
  const int unwritable = run.checking() ? 0 : run.fs.openForWritingError(link);
  if (unwritable != 0)
    run.warn(kivo::Logger::WARNING,
             "Unable to open file '%s' for writing, subsequent attempt to create symlink might failed (reason=%s)",
             link.c_str(), kivo::reasonOf(unwritable));
  // Whatever the probe found, a file the link may replace is backed up first: a command that
  // is running (ETXTBSY) is replaced all the same. A link is only replaced, never backed up;
  // a directory cannot be replaced.
  if (kind == kivo::PathInfo::SYMLINK || kind == kivo::PathInfo::DIRECTORY) return Aside::Nothing;
  if (linkedAsBackup(run.fs, link)) {
    run.report.backups.push_back(backup);
    run.progress("Existing file '%s' is backed up as '%s'", link.c_str(), backup.c_str());
    return Aside::Linked;
  }
  const std::size_t made = run.report.backups.size();
  files::makeBackup(run, link, false, false);
  return run.report.backups.size() > made ? Aside::Moved : Aside::Nothing;
}

void discovery::CommandLinker::putBack(const std::string& link, Aside aside) {
  // The command stays as it was, with no backup name left that restore would not know of.
  const std::string backup = link + syspath::BACKUP_SUFFIX;
  if (aside == Aside::Nothing) return;
  try {
    if (aside == Aside::Linked)
      run.fs.unlink(backup);
    else
      run.fs.rename(backup, link);
  } catch (const kivo::KIVOException&) {
    return;  // the backup stays where restore finds it
  }
  run.fs.syncDirectoryOf(link);
  auto& backups = run.report.backups;
  backups.erase(std::remove(backups.begin(), backups.end(), backup), backups.end());
}

int discovery::CommandLinker::restoreCommandLinks() {
  // A link of tessary's (pointing into the Samba base path) goes; the command it moved aside
  // comes back. Links of others and plain files stay.
  const Links links = commandLinks();
  askDpkgAbout(links);
  const auto dpkgLock = keepPackageRunsOutOfLinks(links, true);
  int restored = 0;
  for (const auto& [source, link] : links) restored += restoreCommandLink(source, link) ? 1 : 0;
  return restored;
}

bool discovery::CommandLinker::restoreCommandLink(const std::string& source, const std::string& link) {
  kivo::PathInfo::Kind kind;
  try {
    kind = run.fs.lookUp(link, false).kind;
    if (kind == kivo::PathInfo::SYMLINK && run.fs.readLink(link) != source) return false;
  } catch (const kivo::KIVOException&) {
    return false;
  }
  // tessary's diversion also goes when a run that died left it without its link.
  const bool diverted = linkPathOf(link) == LinkPath::Diverted;
  if (kind != kivo::PathInfo::SYMLINK && !(diverted && kind == kivo::PathInfo::MISSING)) return false;
  // The diversion goes first, the link still in place: should dpkg-divert fail, the link and
  // its diversion stay together. From then on dpkg installs the package's file at the path
  // itself, and the backup is renamed back to it.
  if (diverted && !undivertCommand(link)) return false;
  if (files::hasBackup(run, link)) return files::restoreBackup(run, link) || diverted;
  if (kind == kivo::PathInfo::SYMLINK) {
    files::deleteFile(run, link);
    run.progress("Removed the link %s", link.c_str());
  }
  return true;
}

void discovery::genSymLinks(Run& run) { CommandLinker(run).genSymLinks(); }

int discovery::restoreCommandLinks(Run& run) { return CommandLinker(run).restoreCommandLinks(); }
