#pragma once
// A file system in memory for tests: it can fail the n-th call of a kind with a chosen errno,
// run out of space, be read-only, and "crash" — keep only the names whose directory was
// flushed, each with the content last flushed to its file.
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/exception.h"
#include "support/file_system.h"
#include "support/system_error.h"

namespace tessary_test {

class FakeFileSystem : public kivo::FileSystem {
 public:
  enum Call {
    LOOK_UP,
    READ,
    LIST,
    CREATE,
    WRITE,
    SYNC,
    CLOSE,
    OWNER,
    ATTRIBUTES,
    RENAME,
    LINK,
    UNLINK,
    SYNC_DIRECTORY,
    CALL_KINDS
  };
  struct File {
    std::string content;
    std::string flushed;  // what a crash keeps of it
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    std::map<std::string, std::string> attributes;
    std::string target;  // for a symbolic link: what it points at
    bool link = false;
  };
  /// Thrown by the call after which a planned crash happens.
  struct Crash {};

  std::map<std::string, File> files;        // what is there now, by path
  std::map<std::string, File> durable;      // what a crash leaves
  std::map<std::string, File> directories;  // directories laid with a mode and owner of their own

  /// A file present and flushed, directory entry included.
  void lay(const std::string& path, const std::string& content, mode_t mode = 0644) {
    File f;
    f.content = f.flushed = content;
    f.mode = mode;
    files[path] = durable[path] = f;
  }
  /// The n-th call (from 1) of kind fails with err.
  void failAt(Call kind, int n, int err) {
    failKind_ = kind;
    failAt_ = n;
    failErrno_ = err;
  }
  /// Crash after the n-th call of any kind: the call takes effect, then Crash is thrown.
  void crashAfter(int n) { crashAfter_ = n; }
  void crash() {
    files = durable;
    for (auto& entry : files) entry.second.content = entry.second.flushed;
    // A directory removed while a crash brings back names under it comes back with its mode.
    for (const auto& [path, directory] : removedDirectories_)
      if (isDirectory(path) && directories.count(path) == 0) directories[path] = directory;
  }
  std::size_t capacity = static_cast<std::size_t>(-1);  // bytes all files may hold
  bool readOnly = false;
  int calls() const { return total_; }
  /// The calls of kind so far.
  int callsOf(Call kind) const {
    const auto it = seen_.find(kind);
    return it == seen_.end() ? 0 : it->second;
  }
  /// Whether the failure planned with failAt happened.
  bool failed() const { return fired_; }
  /// Bytes all files hold.
  std::size_t used() const {
    std::size_t n = 0;
    for (const auto& entry : files) n += entry.second.content.size();
    return n;
  }

  /// A symbolic link, flushed with its directory.
  void layLink(const std::string& path, const std::string& target, uid_t owner = 0) {
    File f;
    f.link = true;
    f.target = target;
    f.mode = 0777;
    f.uid = owner;
    files[path] = durable[path] = f;
  }
  /// A directory with a mode and owner of its own; others are root's, with mode 0755.
  void layDirectory(const std::string& path, mode_t mode, uid_t owner) {
    File d;
    d.mode = mode;
    d.uid = owner;
    directories[path] = d;
  }
  /// A directory is a name laid with layDirectory or one with names laid under it.
  bool isDirectory(const std::string& path) const {
    const std::string prefix = asDirectory(path);
    for (const auto* names : {&files, &directories}) {
      if (names == &directories && directories.count(path)) return true;
      const auto it = names->lower_bound(prefix);
      if (it != names->end() && it->first.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

  kivo::PathInfo lookUp(const std::string& path, bool followLinks) override {
    enter(LOOK_UP, path, false);
    kivo::PathInfo info;
    const std::string name = followLinks ? resolve(path) : path;
    const auto it = files.find(name);
    if (it == files.end()) {
      if (isDirectory(name)) {
        const auto laid = directories.find(name);
        info.kind = kivo::PathInfo::DIRECTORY;
        info.mode = laid != directories.end() ? laid->second.mode : 0755;
        info.uid = laid != directories.end() ? laid->second.uid : 0;
      }
      return leave(info);
    }
    info.kind = it->second.link ? kivo::PathInfo::SYMLINK : kivo::PathInfo::REGULAR;
    info.mode = it->second.mode;
    info.uid = it->second.uid;
    info.gid = it->second.gid;
    return leave(info);
  }
  bool readFile(const std::string& path, std::string& text, std::size_t limit) override {
    enter(READ, path, false);
    const auto it = files.find(resolve(path));
    if (it == files.end()) return leave(false);
    if (it->second.content.size() > limit) fail(EFBIG, path);
    text = it->second.content;
    return leave(true);
  }
  std::vector<std::string> list(const std::string& directory) override {
    enter(LIST, directory, false);
    if (!isDirectory(directory)) fail(ENOENT, directory);
    const std::string prefix = asDirectory(directory);
    std::vector<std::string> names;
    for (const auto& entry : files) {
      const std::string& name = entry.first;
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find('/', prefix.size()) == std::string::npos)
        names.push_back(name);
    }
    return leave(names);
  }
  std::string readLink(const std::string& path) override {
    enter(READ, path, false);
    const auto it = files.find(path);
    if (it == files.end() || !it->second.link) fail(EINVAL, path);
    return leave(it->second.target);
  }
  int createFile(std::string& name, mode_t mode) override {
    enter(CREATE, name, true);
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0)
      name.replace(name.size() - 6, 6, uniqueSuffix());
    else
      files.erase(name);
    if (files.count(name)) fail(EEXIST, name);
    files[name].mode = mode;
    handles_[++lastHandle_] = name;
    return leave(lastHandle_);
  }
  void writeAll(int file, const std::string& data, const std::string& name) override {
    enter(WRITE, name, true);
    if (used() + data.size() > capacity) fail(ENOSPC, name);
    at(file).content += data;
    leave(0);
  }
  void copyContent(const std::string& from, int file, const std::string& name) override {
    enter(READ, from, false);
    const auto it = files.find(resolve(from));
    if (it == files.end()) fail(ENOENT, from);
    const std::string content = it->second.content;
    leave(0);
    writeAll(file, content, name);
  }
  void sync(int file, const std::string& name) override {
    enter(SYNC, name, true);
    at(file).flushed = at(file).content;
    if (durable.count(handles_.at(file))) durable[handles_.at(file)].flushed = at(file).content;
    leave(0);
  }
  void close(int file, const std::string& name) override {
    enter(CLOSE, name, false);
    handles_.erase(file);
    leave(0);
  }
  void setOwnerAndMode(int file, uid_t uid, gid_t gid, mode_t mode, const std::string& name) override {
    enter(OWNER, name, true);
    at(file).uid = uid;
    at(file).gid = gid;
    at(file).mode = mode;
    leave(0);
  }
  void copyAttributes(const std::string& from, int file, const std::string& name) override {
    enter(ATTRIBUTES, name, true);
    at(file).attributes = files.at(resolve(from)).attributes;
    leave(0);
  }
  void rename(const std::string& from, const std::string& to) override {
    enter(RENAME, to, true);
    if (!files.count(from)) fail(ENOENT, from);
    files[to] = files[from];
    files.erase(from);
    leave(0);
  }
  void link(const std::string& from, const std::string& to) override {
    enter(LINK, to, true);
    if (files.count(to)) fail(EEXIST, to);
    files[to] = files.at(from);
    leave(0);
  }
  void unlink(const std::string& path) override {
    enter(UNLINK, path, true);
    if (!files.erase(path)) fail(ENOENT, path);
    leave(0);
  }
  void symlink(const std::string& target, std::string& name) override {
    enter(LINK, name, true);
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0)
      name.replace(name.size() - 6, 6, uniqueSuffix());
    if (files.count(name)) fail(EEXIST, name);
    files[name].link = true;
    files[name].target = target;
    leave(0);
  }
  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override {
    enter(OWNER, path, true);
    files.at(path).uid = uid;
    files.at(path).gid = gid;
    leave(0);
  }
  void makeDirectories(const std::string& path, mode_t) override {
    enter(CREATE, path, !isDirectory(path));
    leave(0);
  }
  int openForReadingError(const std::string& path) override {
    enter(LOOK_UP, path, false);
    const std::string name = resolve(path);
    if (files.count(name) == 0) return leave(isDirectory(name) ? EISDIR : ENOENT);
    return leave(0);
  }
  int openForWritingError(const std::string& path) override {
    enter(LOOK_UP, path, false);
    const std::string name = resolve(path);
    if (files.count(name) == 0) return leave(isDirectory(name) ? EISDIR : ENOENT);
    return leave(readOnly ? EROFS : 0);
  }
  void makeDirectory(const std::string& path, mode_t mode) override {
    enter(CREATE, path, true);
    if (files.count(path) != 0 || isDirectory(path)) fail(EEXIST, path);
    directories[path].mode = mode;
    leave(0);
  }
  void setDirectoryMode(const std::string& path, mode_t mode) override {
    enter(OWNER, path, true);
    if (files.count(path) != 0) fail(files.at(path).link ? ELOOP : ENOTDIR, path);
    if (!isDirectory(path)) fail(ENOENT, path);
    directories[path].mode = mode;
    leave(0);
  }
  void removeDirectory(const std::string& path) override {
    enter(UNLINK, path, true);
    if (!isDirectory(path)) fail(ENOENT, path);
    const std::string prefix = asDirectory(path);
    const auto under = files.lower_bound(prefix);
    if (under != files.end() && under->first.compare(0, prefix.size(), prefix) == 0) fail(ENOTEMPTY, path);
    if (directories.count(path) != 0) removedDirectories_[path] = directories.at(path);
    directories.erase(path);
    leave(0);
  }
  void syncFile(const std::string& path) override {
    enter(SYNC, path, false);
    File& f = files.at(path);
    f.flushed = f.content;
    if (durable.count(path)) durable[path].flushed = f.content;
    leave(0);
  }
  bool syncDirectoryOf(const std::string& path) override {
    // A failed flush is reported, not thrown: what was renamed is in place all the same.
    try {
      enter(SYNC_DIRECTORY, path, false);
    } catch (const kivo::KIVOException&) {
      return leave(false);
    }
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    for (auto it = durable.begin(); it != durable.end();)
      it = it->first.compare(0, dir.size(), dir) == 0 ? durable.erase(it) : std::next(it);
    for (const auto& [name, file] : files)
      if (name.compare(0, dir.size(), dir) == 0) {
        File kept = file;
        kept.content = file.flushed;
        durable[name] = kept;
      }
    return leave(true);
  }

 private:
  [[noreturn]] void fail(int err, const std::string& path) {
    kivo::throwSystemError("fake", __LINE__, err, "fake call on %s failed", path.c_str());
  }
  void enter(Call kind, const std::string& path, bool changes) {
    ++total_;
    if (++seen_[kind] == failAt_ && kind == failKind_) {
      fired_ = true;
      fail(failErrno_, path);
    }
    if (changes && readOnly) fail(EROFS, path);
  }
  template <typename T>
  T leave(T value) {
    if (crashAfter_ > 0 && total_ >= crashAfter_) {
      crashAfter_ = 0;
      throw Crash{};
    }
    return value;
  }
  static std::string asDirectory(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
  }
  std::string uniqueSuffix() {
    const std::string number = std::to_string(++names_);
    return std::string(6 - number.size(), 'a') + number;
  }
  File& at(int handle) { return files.at(handles_.at(handle)); }
  // Follows symbolic links, absolute or relative to their directory.
  std::string resolve(std::string path) const {
    for (int hops = 0; hops < 8; ++hops) {
      const auto it = files.find(path);
      if (it == files.end() || !it->second.link) return path;
      const std::string& target = it->second.target;
      path = target[0] == '/' ? target : path.substr(0, path.rfind('/') + 1) + target;
    }
    return path;
  }
  std::map<int, std::string> handles_;
  int lastHandle_ = 2;
  int names_ = 0;
  bool fired_ = false;
  int total_ = 0;
  int crashAfter_ = 0;
  Call failKind_ = CALL_KINDS;
  int failAt_ = 0;
  int failErrno_ = 0;
  std::map<int, int> seen_;
  std::map<std::string, File> removedDirectories_;
};

}  // namespace tessary_test
