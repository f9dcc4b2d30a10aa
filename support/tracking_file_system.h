#pragma once
// A file system that passes every call to the one below and tells which paths a run changed:
// what each path it touches was before its first change is noted, and a path counts as changed
// when what is there at the end (kind, content, link target, mode, owner) differs. A file made
// and removed again, a change that was put back or a rewrite with the same content and
// attributes is no change; what a library or a program changes counts once it was watched.
#include <map>
#include <string>
#include <vector>

#include "support/forwarding_file_system.h"

namespace kivo {

class TrackingFileSystem : public ForwardingFileSystem {
 public:
  explicit TrackingFileSystem(FileSystem& below) : ForwardingFileSystem(below) {}

  /// The paths that differ now from before the run touched them, in the order of their first
  /// change.
  std::vector<std::string> changed();
  /// Notes what path is now, before a library or a program may change it.
  void watch(const std::string& path);

  int createFile(std::string& name, mode_t mode) override;
  void rename(const std::string& from, const std::string& to) override;
  void link(const std::string& from, const std::string& to) override;
  void unlink(const std::string& path) override;
  void symlink(const std::string& target, std::string& name) override;
  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override;
  void makeDirectories(const std::string& path, mode_t mode) override;
  void makeDirectory(const std::string& path, mode_t mode) override;
  void setDirectoryMode(const std::string& path, mode_t mode) override;
  void removeDirectory(const std::string& path) override;

 private:
  std::vector<std::string> order_;             // paths in the order of their first change
  std::map<std::string, std::string> before_;  // path → what it was then
  std::string stateOf(const std::string& path);
  /// A name just made from a template: nothing was there.
  void made(const std::string& path);
};

}  // namespace kivo
