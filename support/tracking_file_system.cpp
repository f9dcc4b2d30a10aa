#include "support/tracking_file_system.h"

#include <cstdio>
#include <exception>

#include "support/path.h"
#include "support/run_journal.h"

namespace kivo {

namespace {

bool isTemplate(const std::string& name) { return name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0; }

}  // namespace

std::string TrackingFileSystem::stateOf(const std::string& path) {
  try {
    const PathInfo info = below_.lookUp(path, false);
    if (info.kind == PathInfo::MISSING) return "absent";
    char attributes[64];
    std::snprintf(attributes, sizeof attributes, " %04o %u:%u", info.mode & 07777U, static_cast<unsigned>(info.uid),
                  static_cast<unsigned>(info.gid));
    return fingerprintOf(below_, path) + attributes;
  } catch (const std::exception&) {
    return "unknown";  // cannot be told: counted as a change
  }
}

void TrackingFileSystem::watch(const std::string& path) {
  if (before_.count(path) != 0) return;
  before_[path] = stateOf(path);
  order_.push_back(path);
}

void TrackingFileSystem::made(const std::string& path) {
  if (before_.count(path) != 0) return;
  before_[path] = "absent";
  order_.push_back(path);
}

std::vector<std::string> TrackingFileSystem::changed() {
  std::vector<std::string> paths;
  for (const std::string& path : order_)
    if (stateOf(path) != before_.at(path)) paths.push_back(path);
  return paths;
}

int TrackingFileSystem::createFile(std::string& name, mode_t mode) {
  const bool temporary = isTemplate(name);
  if (!temporary) watch(name);
  const int file = below_.createFile(name, mode);
  if (temporary) made(name);
  return file;
}

void TrackingFileSystem::rename(const std::string& from, const std::string& to) {
  watch(from);
  watch(to);
  below_.rename(from, to);
}

void TrackingFileSystem::link(const std::string& from, const std::string& to) {
  watch(to);
  below_.link(from, to);
}

void TrackingFileSystem::unlink(const std::string& path) {
  watch(path);
  below_.unlink(path);
}

void TrackingFileSystem::symlink(const std::string& target, std::string& name) {
  const bool temporary = isTemplate(name);
  if (!temporary) watch(name);
  below_.symlink(target, name);
  if (temporary) made(name);
}

void TrackingFileSystem::setLinkOwner(const std::string& path, uid_t uid, gid_t gid) {
  watch(path);
  below_.setLinkOwner(path, uid, gid);
}

void TrackingFileSystem::makeDirectories(const std::string& path, mode_t mode) {
  // Each directory that is missing, from the top down.
  std::vector<std::string> missing;
  try {
    for (std::string at = path; at != "/" && at != "." && below_.lookUp(at, true).kind == PathInfo::MISSING;
         at = directoryOf(at))
      missing.push_back(at);
  } catch (const std::exception&) {
    // The call below says what is wrong.
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) watch(*it);
  below_.makeDirectories(path, mode);
}

void TrackingFileSystem::makeDirectory(const std::string& path, mode_t mode) {
  watch(path);
  below_.makeDirectory(path, mode);
}

void TrackingFileSystem::setDirectoryMode(const std::string& path, mode_t mode) {
  watch(path);
  below_.setDirectoryMode(path, mode);
}

void TrackingFileSystem::removeDirectory(const std::string& path) {
  watch(path);
  below_.removeDirectory(path);
}

}  // namespace kivo
