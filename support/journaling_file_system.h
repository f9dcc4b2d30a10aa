#pragma once
// A file system that records in the run's journal, before it passes each change on, what
// undoes it: the path as it is (kept once a run), what the change leaves there, a directory that
// is made, a directory's mode.
// Names made from a template are recorded once they are made. A run may be interrupted only
// between two changes: each change first asks whether it may go on.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/forwarding_file_system.h"
#include "support/run_journal.h"

namespace kivo {

class JournalingFileSystem : public ForwardingFileSystem {
 public:
  /// interrupted: asked before every change; it throws to stop the run there.
  JournalingFileSystem(FileSystem& below, RunJournal& journal, std::function<void()> interrupted)
      : ForwardingFileSystem(below), journal_(journal), interrupted_(std::move(interrupted)) {}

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
  RunJournal& journal_;
  std::function<void()> interrupted_;
  /// Names the run made from a template: undone with their template, never kept themselves.
  std::set<std::string> made_;
  void beforeChange(const std::string& path);
  /// Keeps path for undo, unless the run made it from a template.
  void keep(const std::string& path);
};

}  // namespace kivo
