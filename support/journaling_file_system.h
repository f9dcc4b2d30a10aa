#pragma once
// A file system that records in the run's journal, before it passes each change on, what
// undoes it: the path as it is (kept once a run), a directory that is made, a directory's mode.
// Names made from a template are recorded once they are made. A run may be interrupted only
// between two changes: each change first asks whether it may go on.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "support/run_journal.h"

namespace kivo {

class JournalingFileSystem : public FileSystem {
 public:
  /// interrupted: asked before every change; it throws to stop the run there.
  JournalingFileSystem(FileSystem& below, RunJournal& journal, std::function<void()> interrupted)
      : below_(below), journal_(journal), interrupted_(std::move(interrupted)) {}

  PathInfo lookUp(const std::string& path, bool followLinks) override { return below_.lookUp(path, followLinks); }
  bool readFile(const std::string& path, std::string& text, std::size_t limit) override {
    return below_.readFile(path, text, limit);
  }
  std::vector<std::string> list(const std::string& directory) override { return below_.list(directory); }
  std::string readLink(const std::string& path) override { return below_.readLink(path); }
  int createFile(std::string& name, mode_t mode) override;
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
  void rename(const std::string& from, const std::string& to) override;
  void link(const std::string& from, const std::string& to) override;
  void unlink(const std::string& path) override;
  void symlink(const std::string& target, std::string& name) override;
  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override;
  void makeDirectories(const std::string& path, mode_t mode) override;
  void makeDirectory(const std::string& path, mode_t mode) override;
  void setDirectoryMode(const std::string& path, mode_t mode) override;
  int openForWritingError(const std::string& path) override { return below_.openForWritingError(path); }
  int openForReadingError(const std::string& path) override { return below_.openForReadingError(path); }
  void removeDirectory(const std::string& path) override;
  void syncFile(const std::string& path) override { below_.syncFile(path); }
  bool syncDirectoryOf(const std::string& path) override { return below_.syncDirectoryOf(path); }

 private:
  FileSystem& below_;
  RunJournal& journal_;
  std::function<void()> interrupted_;
  void beforeChange(const std::string& path);
};

}  // namespace kivo
