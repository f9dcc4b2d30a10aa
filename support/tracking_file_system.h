#pragma once
// A file system that passes every call to the one below and notes which paths a run changed:
// files put in place, removed or linked, links and directories made. Files that a run made
// under a temporary name and then renamed or removed count only at their final name.
#include <set>
#include <string>
#include <vector>

#include "support/forwarding_file_system.h"

namespace kivo {

class TrackingFileSystem : public ForwardingFileSystem {
 public:
  explicit TrackingFileSystem(FileSystem& below) : ForwardingFileSystem(below) {}

  /// The paths changed so far, in the order of their first change.
  const std::vector<std::string>& changed() const { return changed_; }
  /// Notes a change made by other means (a library or a program) at path.
  void note(const std::string& path);

  int createFile(std::string& name, mode_t mode) override;
  void rename(const std::string& from, const std::string& to) override;
  void link(const std::string& from, const std::string& to) override;
  void unlink(const std::string& path) override;
  void symlink(const std::string& target, std::string& name) override;
  void makeDirectories(const std::string& path, mode_t mode) override;
  void makeDirectory(const std::string& path, mode_t mode) override;
  void setDirectoryMode(const std::string& path, mode_t mode) override;
  void removeDirectory(const std::string& path) override;

 private:
  std::vector<std::string> changed_;
  std::set<std::string> temporaries_;  // made from a template and not yet in place
  std::set<std::string> made_;         // made by the run where nothing was
  // A path the run made and then renamed or removed was never there as far as the host goes.
  void forget(const std::string& path);
  void made(const std::string& path, bool wasMissing);
  bool missing(const std::string& path);
};

}  // namespace kivo
