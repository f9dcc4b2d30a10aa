#include "support/journaling_file_system.h"

#include <vector>

#include "support/path.h"

namespace kivo {

namespace {

bool isTemplate(const std::string& name) { return name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0; }

}  // namespace

void JournalingFileSystem::keep(const std::string& path) {
  if (made_.count(path) == 0) journal_.keep(path);
}

void JournalingFileSystem::beforeChange(const std::string& path) {
  if (interrupted_) interrupted_();
  keep(path);
}

int JournalingFileSystem::createFile(std::string& name, mode_t mode) {
  if (isTemplate(name)) {
    if (interrupted_) interrupted_();
    journal_.keepTemplate(name, PathInfo::REGULAR);
    const int file = below_.createFile(name, mode);
    made_.insert(name);
    return file;
  }
  journal_.notePut(name, "made");
  beforeChange(name);
  return below_.createFile(name, mode);
}

void JournalingFileSystem::rename(const std::string& from, const std::string& to) {
  journal_.notePut(to, fingerprintOf(below_, from));
  journal_.notePut(from, "absent");
  beforeChange(to);
  keep(from);
  below_.rename(from, to);
  made_.erase(from);
}

void JournalingFileSystem::link(const std::string& from, const std::string& to) {
  journal_.notePut(to, fingerprintOf(below_, from));
  beforeChange(to);
  below_.link(from, to);
}

void JournalingFileSystem::unlink(const std::string& path) {
  journal_.notePut(path, "absent");
  beforeChange(path);
  below_.unlink(path);
  made_.erase(path);
}

void JournalingFileSystem::symlink(const std::string& target, std::string& name) {
  if (isTemplate(name)) {
    if (interrupted_) interrupted_();
    journal_.keepTemplate(name, PathInfo::SYMLINK);
    below_.symlink(target, name);
    made_.insert(name);
    return;
  }
  journal_.notePut(name, "link:" + target);
  beforeChange(name);
  below_.symlink(target, name);
}

void JournalingFileSystem::setLinkOwner(const std::string& path, uid_t uid, gid_t gid) {
  // Only links the run made get another owner: removing them undoes it.
  keep(path);
  below_.setLinkOwner(path, uid, gid);
}

void JournalingFileSystem::makeDirectories(const std::string& path, mode_t mode) {
  if (interrupted_) interrupted_();
  // Each directory that is missing, from the top down, is noted before any is made.
  std::vector<std::string> missing;
  for (std::string at = path; at != "/" && at != "." && below_.lookUp(at, true).kind == PathInfo::MISSING;
       at = directoryOf(at))
    missing.push_back(at);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) journal_.keepDirectoryMade(*it);
  below_.makeDirectories(path, mode);
}

void JournalingFileSystem::makeDirectory(const std::string& path, mode_t mode) {
  if (interrupted_) interrupted_();
  if (below_.lookUp(path, false).kind == PathInfo::MISSING) journal_.keepDirectoryMade(path);
  below_.makeDirectory(path, mode);
}

void JournalingFileSystem::setDirectoryMode(const std::string& path, mode_t mode) {
  if (interrupted_) interrupted_();
  const PathInfo info = below_.lookUp(path, false);
  if (info.kind == PathInfo::DIRECTORY) journal_.keepMode(path, info.mode);
  below_.setDirectoryMode(path, mode);
}

void JournalingFileSystem::removeDirectory(const std::string& path) {
  // A configure run removes no directory but its own temporary ones; restore runs keep no
  // journal.
  if (interrupted_) interrupted_();
  below_.removeDirectory(path);
}

}  // namespace kivo
