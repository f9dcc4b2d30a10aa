#pragma once
// A file system that passes every call to the one below and notes which paths a run changed:
// files put in place, removed or linked, links and directories made. Files that a run made
// under a temporary name and then renamed or removed count only at their final name.
#include <set>
#include <string>
#include <vector>

#include "support/file_system.h"

namespace kivo {

class TrackingFileSystem : public FileSystem {
 public:
  explicit TrackingFileSystem(FileSystem& below) : below_(below) {}

  /// The paths changed so far, in the order of their first change.
  const std::vector<std::string>& changed() const { return changed_; }
  /// Notes a change made by other means (a library or a program) at path.
  void note(const std::string& path);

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
  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override { below_.setLinkOwner(path, uid, gid); }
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
  std::vector<std::string> changed_;
  std::set<std::string> temporaries_;  // made from a template and not yet in place
  std::set<std::string> made_;         // made by the run where nothing was
  // A path the run made and then renamed or removed was never there as far as the host goes.
  void forget(const std::string& path);
  void made(const std::string& path, bool wasMissing);
  bool missing(const std::string& path);
};

}  // namespace kivo
