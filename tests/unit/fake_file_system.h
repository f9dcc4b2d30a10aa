#pragma once
// A file system in memory for tests: it can fail the n-th call of a kind with a chosen errno,
// run out of space, be read-only, and "crash" — keep only the names whose directory was
// flushed, each with the content last flushed to its file.
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>

#include "support/exception.h"
#include "support/file_system.h"
#include "support/system_error.h"

namespace tessary_test {

class FakeFileSystem : public kivo::FileSystem {
 public:
  enum Call {
    LOOK_UP,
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
  };
  /// Thrown by the call after which a planned crash happens.
  struct Crash {};

  std::map<std::string, File> files;    // what is there now, by path
  std::map<std::string, File> durable;  // what a crash leaves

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
  void crash() { files = durable; }
  std::size_t capacity = static_cast<std::size_t>(-1);  // bytes all files may hold
  bool readOnly = false;
  int calls() const { return total_; }

  kivo::PathInfo lookUp(const std::string& path, bool) override {
    enter(LOOK_UP, path, false);
    kivo::PathInfo info;
    const auto it = files.find(path);
    if (it == files.end()) return leave(info);
    info.kind = kivo::PathInfo::REGULAR;
    info.mode = it->second.mode;
    info.uid = it->second.uid;
    info.gid = it->second.gid;
    return leave(info);
  }
  int createFile(std::string& name, mode_t mode) override {
    enter(CREATE, name, true);
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0)
      name.replace(name.size() - 6, 6, "a1b2c3");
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
    at(file).attributes = files.at(from).attributes;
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
  void symlink(const std::string& target, const std::string& path) override {
    enter(LINK, path, true);
    if (files.count(path)) fail(EEXIST, path);
    files[path].content = "-> " + target;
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
    if (kind == failKind_ && ++seen_[kind] == failAt_) fail(failErrno_, path);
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
  File& at(int handle) { return files.at(handles_.at(handle)); }
  std::size_t used() const {
    std::size_t n = 0;
    for (const auto& entry : files) n += entry.second.content.size();
    return n;
  }

  std::map<int, std::string> handles_;
  int lastHandle_ = 2;
  int total_ = 0;
  int crashAfter_ = 0;
  Call failKind_ = CALL_KINDS;
  int failAt_ = 0;
  int failErrno_ = 0;
  std::map<int, int> seen_;
};

}  // namespace tessary_test
