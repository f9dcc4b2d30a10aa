#include "support/tracking_file_system.h"

#include <algorithm>
#include <exception>

namespace kivo {

namespace {

bool isTemplate(const std::string& name) { return name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0; }

}  // namespace

void TrackingFileSystem::note(const std::string& path) {
  if (std::find(changed_.begin(), changed_.end(), path) == changed_.end()) changed_.push_back(path);
}

bool TrackingFileSystem::missing(const std::string& path) {
  try {
    return below_.lookUp(path, false).kind == PathInfo::MISSING;
  } catch (const std::exception&) {
    return false;  // cannot be told: counted as a change
  }
}

void TrackingFileSystem::made(const std::string& path, bool wasMissing) {
  if (wasMissing) made_.insert(path);
  note(path);
}

void TrackingFileSystem::forget(const std::string& path) {
  if (made_.erase(path) == 0) return note(path);
  changed_.erase(std::remove(changed_.begin(), changed_.end(), path), changed_.end());
}

int TrackingFileSystem::createFile(std::string& name, mode_t mode) {
  // A temporary file may be made again under the name its template was given.
  const bool temporary = isTemplate(name) || temporaries_.count(name) != 0;
  const bool wasMissing = !temporary && missing(name);
  const int file = below_.createFile(name, mode);
  if (temporary)
    temporaries_.insert(name);
  else
    made(name, wasMissing);
  return file;
}

void TrackingFileSystem::rename(const std::string& from, const std::string& to) {
  below_.rename(from, to);
  if (temporaries_.erase(from) == 0) forget(from);
  note(to);
}

void TrackingFileSystem::link(const std::string& from, const std::string& to) {
  const bool wasMissing = missing(to);
  below_.link(from, to);
  made(to, wasMissing);
}

void TrackingFileSystem::unlink(const std::string& path) {
  below_.unlink(path);
  if (temporaries_.erase(path) == 0) forget(path);
}

void TrackingFileSystem::symlink(const std::string& target, std::string& name) {
  const bool temporary = isTemplate(name);
  const bool wasMissing = !temporary && missing(name);
  below_.symlink(target, name);
  if (temporary)
    temporaries_.insert(name);
  else
    made(name, wasMissing);
}

void TrackingFileSystem::makeDirectories(const std::string& path, mode_t mode) {
  bool existed = false;
  try {
    existed = below_.lookUp(path, true).kind == PathInfo::DIRECTORY;
  } catch (const std::exception&) {
    existed = false;  // the call below says what is wrong
  }
  below_.makeDirectories(path, mode);
  if (!existed) note(path);
}

void TrackingFileSystem::makeDirectory(const std::string& path, mode_t mode) {
  below_.makeDirectory(path, mode);
  note(path);
}

void TrackingFileSystem::setDirectoryMode(const std::string& path, mode_t mode) {
  below_.setDirectoryMode(path, mode);
  note(path);
}

void TrackingFileSystem::removeDirectory(const std::string& path) {
  below_.removeDirectory(path);
  note(path);
}

}  // namespace kivo
