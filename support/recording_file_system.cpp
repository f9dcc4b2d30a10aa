#include "support/recording_file_system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>

#include "support/exception.h"
#include "support/system_error.h"
#include "support/trusted_path.h"

namespace kivo {
namespace {

constexpr std::size_t RANDOM_PART = 6;

bool isTemplate(const std::string& name) {
  return name.size() >= RANDOM_PART && name.compare(name.size() - RANDOM_PART, RANDOM_PART, "XXXXXX") == 0;
}

bool sameState(const PathInfo& a, const std::string& aText, const PathInfo& b, const std::string& bText) {
  if (a.kind != b.kind) return false;
  if (a.kind == PathInfo::MISSING) return true;
  if (a.kind == PathInfo::SYMLINK) return aText == bText;
  if (a.kind == PathInfo::DIRECTORY) return true;
  return aText == bText && (a.mode & 07777) == (b.mode & 07777);
}

}  // namespace

RecordingFileSystem::RecordingFileSystem(FileSystem& below) : below_(below) {}

RecordingFileSystem::Entry RecordingFileSystem::onDisk(const std::string& path) {
  Entry entry;
  entry.info = below_.lookUp(path, false);
  if (entry.info.kind == PathInfo::REGULAR) below_.readFile(path, entry.text, SIZE_MAX);
  if (entry.info.kind == PathInfo::SYMLINK) entry.text = below_.readLink(path);
  return entry;
}

RecordingFileSystem::Entry RecordingFileSystem::current(const std::string& path) {
  const auto found = overlay_.find(path);
  return found != overlay_.end() ? found->second : onDisk(path);
}

std::string RecordingFileSystem::resolved(const std::string& path) {
  std::string at = path;
  for (int links = 0; links <= pathwalk::MAX_LINKS; ++links) {
    // A link the run made, or one on disk: either may lead to a file the run has changed. Only
    // what is at the name is looked at here, never a file's content.
    const auto found = overlay_.find(at);
    const PathInfo::Kind kind = found != overlay_.end() ? found->second.info.kind : below_.lookUp(at, false).kind;
    if (kind != PathInfo::SYMLINK) return at;
    const std::string target = found != overlay_.end() ? found->second.text : below_.readLink(at);
    at = !target.empty() && target[0] == '/' ? target : pathwalk::join(pathwalk::parentOf(at), target);
  }
  throwSystemError("kivo", __LINE__, ELOOP, "%s leads through too many symbolic links", path.c_str());
}

PathInfo RecordingFileSystem::lookUp(const std::string& path, bool followLinks) {
  const std::string at = followLinks ? resolved(path) : path;
  const auto found = overlay_.find(at);
  return found != overlay_.end() ? found->second.info : below_.lookUp(at, false);
}

bool RecordingFileSystem::readFile(const std::string& path, std::string& text, std::size_t limit) {
  const std::string at = resolved(path);
  const auto found = overlay_.find(at);
  if (found == overlay_.end()) return below_.readFile(at, text, limit);
  if (found->second.info.kind == PathInfo::MISSING) return false;
  if (found->second.info.kind != PathInfo::REGULAR)
    throwSystemError("kivo", __LINE__, EISDIR, "Cannot read %s", path.c_str());
  if (found->second.text.size() > limit) throwSystemError("kivo", __LINE__, EFBIG, "%s is too large", path.c_str());
  text = found->second.text;
  return true;
}

std::vector<std::string> RecordingFileSystem::list(const std::string& directory) {
  std::vector<std::string> entries;
  std::set<std::string> listed;
  if (below_.lookUp(directory, true).kind == PathInfo::DIRECTORY) {
    for (const std::string& entry : below_.list(directory)) {
      const auto found = overlay_.find(entry);
      if (found != overlay_.end() && found->second.info.kind == PathInfo::MISSING) continue;
      entries.push_back(entry);
      listed.insert(entry);
    }
  } else if (lookUp(directory, true).kind != PathInfo::DIRECTORY) {
    throwSystemError("kivo", __LINE__, ENOENT, "Cannot list %s", directory.c_str());
  }
  for (const auto& [path, entry] : overlay_)
    if (entry.info.kind != PathInfo::MISSING && pathwalk::parentOf(path) == directory && listed.count(path) == 0)
      entries.push_back(path);
  return entries;
}

std::string RecordingFileSystem::readLink(const std::string& path) {
  const auto found = overlay_.find(path);
  if (found == overlay_.end()) return below_.readLink(path);
  if (found->second.info.kind != PathInfo::SYMLINK)
    throwSystemError("kivo", __LINE__, EINVAL, "%s is not a symbolic link", path.c_str());
  return found->second.text;
}

void RecordingFileSystem::makeUnique(std::string& name) {
  const std::string prefix = name.substr(0, name.size() - RANDOM_PART);
  for (;;) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "rec%03u", nextUnique_++ % 1000);
    const std::string candidate = prefix + suffix;
    if (current(candidate).info.kind == PathInfo::MISSING) {
      name = candidate;
      return;
    }
  }
}

int RecordingFileSystem::createFile(std::string& name, mode_t mode) {
  if (isTemplate(name)) makeUnique(name);
  const Entry existing = current(name);
  if (existing.info.kind == PathInfo::DIRECTORY)
    throwSystemError("kivo", __LINE__, EISDIR, "Cannot create %s", name.c_str());
  Entry entry;
  entry.info.kind = PathInfo::REGULAR;
  entry.info.mode = mode;
  overlay_[name] = entry;
  open_[nextHandle_] = name;
  return nextHandle_++;
}

std::string& RecordingFileSystem::openText(int file, const std::string& name) {
  const auto found = open_.find(file);
  if (found == open_.end()) throwSystemError("kivo", __LINE__, EBADF, "%s is not open", name.c_str());
  return overlay_[found->second].text;
}

void RecordingFileSystem::writeAll(int file, const std::string& data, const std::string& name) {
  openText(file, name) += data;
}

void RecordingFileSystem::copyContent(const std::string& from, int file, const std::string& name) {
  std::string text;
  if (!readFile(from, text, SIZE_MAX)) throwSystemError("kivo", __LINE__, ENOENT, "Cannot open %s", from.c_str());
  openText(file, name) += text;
}

void RecordingFileSystem::sync(int file, const std::string& name) { openText(file, name); }

void RecordingFileSystem::close(int file, const std::string& name) {
  openText(file, name);
  open_.erase(file);
}

void RecordingFileSystem::setOwnerAndMode(int file, uid_t uid, gid_t gid, mode_t mode, const std::string& name) {
  openText(file, name);
  PathInfo& info = overlay_[open_[file]].info;
  info.uid = uid;
  info.gid = gid;
  info.mode = mode;
}

void RecordingFileSystem::copyAttributes(const std::string&, int file, const std::string& name) {
  openText(file, name);
}

void RecordingFileSystem::rename(const std::string& from, const std::string& to) {
  const Entry moved = current(from);
  if (moved.info.kind == PathInfo::MISSING)
    throwSystemError("kivo", __LINE__, ENOENT, "Cannot rename %s", from.c_str());
  if (current(to).info.kind == PathInfo::DIRECTORY && moved.info.kind != PathInfo::DIRECTORY)
    throwSystemError("kivo", __LINE__, EISDIR, "Cannot rename %s to %s", from.c_str(), to.c_str());
  overlay_[to] = moved;
  overlay_[from] = Entry();
}

void RecordingFileSystem::link(const std::string& from, const std::string& to) {
  if (current(to).info.kind != PathInfo::MISSING)
    throwSystemError("kivo", __LINE__, EEXIST, "Cannot link %s to %s", from.c_str(), to.c_str());
  const Entry linked = current(from);
  if (linked.info.kind == PathInfo::MISSING) throwSystemError("kivo", __LINE__, ENOENT, "Cannot link %s", from.c_str());
  overlay_[to] = linked;
}

void RecordingFileSystem::unlink(const std::string& path) {
  const Entry removed = current(path);
  if (removed.info.kind == PathInfo::MISSING)
    throwSystemError("kivo", __LINE__, ENOENT, "Cannot remove %s", path.c_str());
  if (removed.info.kind == PathInfo::DIRECTORY)
    throwSystemError("kivo", __LINE__, EISDIR, "Cannot remove %s", path.c_str());
  overlay_[path] = Entry();
}

void RecordingFileSystem::symlink(const std::string& target, std::string& name) {
  if (isTemplate(name)) makeUnique(name);
  if (current(name).info.kind != PathInfo::MISSING)
    throwSystemError("kivo", __LINE__, EEXIST, "Cannot make the link %s", name.c_str());
  Entry entry;
  entry.info.kind = PathInfo::SYMLINK;
  entry.info.mode = 0777;
  entry.text = target;
  overlay_[name] = entry;
}

void RecordingFileSystem::setLinkOwner(const std::string& path, uid_t uid, gid_t gid) {
  auto found = overlay_.find(path);
  if (found == overlay_.end()) return;  // an owner change alone is no change of content
  found->second.info.uid = uid;
  found->second.info.gid = gid;
}

void RecordingFileSystem::makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty() || path == "/" || lookUp(path, true).kind == PathInfo::DIRECTORY) return;
  makeDirectories(pathwalk::parentOf(path), mode);
  Entry entry;
  entry.info.kind = PathInfo::DIRECTORY;
  entry.info.mode = mode;
  overlay_[path] = entry;
}

int RecordingFileSystem::openForReadingError(const std::string& path) {
  const PathInfo info = lookUp(path, true);
  if (info.kind == PathInfo::MISSING) return ENOENT;
  if (info.kind == PathInfo::DIRECTORY) return EISDIR;
  return overlay_.count(path) != 0 ? 0 : below_.openForReadingError(path);
}

int RecordingFileSystem::openForWritingError(const std::string& path) {
  const PathInfo info = lookUp(path, true);
  if (info.kind == PathInfo::MISSING) return ENOENT;
  return info.kind == PathInfo::DIRECTORY ? EISDIR : 0;
}

void RecordingFileSystem::makeDirectory(const std::string& path, mode_t mode) {
  if (lookUp(path, false).kind != PathInfo::MISSING)
    throwSystemError("kivo", __LINE__, EEXIST, "Cannot create directory %s", path.c_str());
  Entry entry;
  entry.info.kind = PathInfo::DIRECTORY;
  entry.info.mode = mode;
  overlay_[path] = entry;
}

void RecordingFileSystem::setDirectoryMode(const std::string& path, mode_t mode) {
  PathInfo info = lookUp(path, false);
  if (info.kind == PathInfo::SYMLINK)
    throwSystemError("kivo", __LINE__, ELOOP, "Cannot open the directory %s", path.c_str());
  if (info.kind != PathInfo::DIRECTORY)
    throwSystemError("kivo", __LINE__, ENOTDIR, "Cannot open the directory %s", path.c_str());
  Entry entry;
  entry.info = info;
  entry.info.mode = mode;
  overlay_[path] = entry;
}

void RecordingFileSystem::removeDirectory(const std::string& path) {
  if (lookUp(path, false).kind != PathInfo::DIRECTORY)
    throwSystemError("kivo", __LINE__, ENOTDIR, "Cannot remove the directory %s", path.c_str());
  if (!list(path).empty())
    throwSystemError("kivo", __LINE__, ENOTEMPTY, "Cannot remove the directory %s", path.c_str());
  overlay_[path] = Entry();
}

void RecordingFileSystem::syncFile(const std::string&) {}

bool RecordingFileSystem::syncDirectoryOf(const std::string&) { return true; }

std::vector<RecordingFileSystem::Change> RecordingFileSystem::changes() {
  std::vector<Change> found;
  for (const auto& [path, entry] : overlay_) {
    const Entry disk = onDisk(path);
    if (sameState(disk.info, disk.text, entry.info, entry.text)) continue;
    found.push_back(Change{path, disk.info, entry.info, disk.text, entry.text});
  }
  return found;
}

}  // namespace kivo
