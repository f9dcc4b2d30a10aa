#pragma once
// A file system that passes every call to the one below it: the base of the file systems that
// watch a run's calls (which paths changed, what undoes each change) and override only those.
#include <string>
#include <vector>

#include "support/file_system.h"

namespace kivo {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& below) : below_(below) {}

  PathInfo lookUp(const std::string& path, bool followLinks) override { return below_.lookUp(path, followLinks); }
  bool readFile(const std::string& path, std::string& text, std::size_t limit) override {
    return below_.readFile(path, text, limit);
  }
  std::vector<std::string> list(const std::string& directory) override { return below_.list(directory); }
  std::string readLink(const std::string& path) override { return below_.readLink(path); }
  int createFile(std::string& name, mode_t mode) override { return below_.createFile(name, mode); }
  void writeAll(int file, const std::string& data, const std::string& name) override {
    below_.writeAll(file, data, name);
  }
  void copyContent(const std::string& from, int file, const std::string& name) override {
    below_.copyContent(from, file, name);
  }
  void sync(int file, const std::string& name) override { below_.sync(file, name); }
  void close(int file, const std::string& name) override { below_.close(file, name); }
  void setOwnerAndMode(int file, uid_t uid, gid_t gid, mode_t mode, const std::string& name) override {
    below_.setOwnerAndMode(file, uid, gid, mode, name);
  }
  void copyAttributes(const std::string& from, int file, const std::string& name) override {
    below_.copyAttributes(from, file, name);
  }
  void rename(const std::string& from, const std::string& to) override { below_.rename(from, to); }
  void link(const std::string& from, const std::string& to) override { below_.link(from, to); }
  void unlink(const std::string& path) override { below_.unlink(path); }
  void symlink(const std::string& target, std::string& name) override { below_.symlink(target, name); }
  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override { below_.setLinkOwner(path, uid, gid); }
  void makeDirectories(const std::string& path, mode_t mode) override { below_.makeDirectories(path, mode); }
  void makeDirectory(const std::string& path, mode_t mode) override { below_.makeDirectory(path, mode); }
  void setDirectoryMode(const std::string& path, mode_t mode) override { below_.setDirectoryMode(path, mode); }
  int openForWritingError(const std::string& path) override { return below_.openForWritingError(path); }
  int openForReadingError(const std::string& path) override { return below_.openForReadingError(path); }
  void removeDirectory(const std::string& path) override { below_.removeDirectory(path); }
  void syncFile(const std::string& path) override { below_.syncFile(path); }
  bool syncDirectoryOf(const std::string& path) override { return below_.syncDirectoryOf(path); }

 protected:
  FileSystem& below_;
};

}  // namespace kivo
