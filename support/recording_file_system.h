#pragma once
// A file system that changes nothing: a run on it reads what is on disk and, once it has
// changed something, reads its own change back, as on the real one; the changes stay in memory.
// Afterwards it tells what the run would have changed. For previews of a run.
#include <map>
#include <string>
#include <vector>

#include "support/file_system.h"

namespace kivo {

class RecordingFileSystem : public FileSystem {
 public:
  /// One entry whose state at the end differs from the disk's.
  struct Change {
    std::string path;
    PathInfo before;         // on disk
    PathInfo after;          // at the end of the run
    std::string beforeText;  // a regular file's content or a link's target, on disk
    std::string afterText;   // the same at the end of the run
  };

  explicit RecordingFileSystem(FileSystem& below);

  /// What the run would have changed, by path: a file written or replaced with other content
  /// or mode, made, or removed; a link made or pointed elsewhere; a directory made. Files that
  /// came and went (temporary ones) are not changes.
  std::vector<Change> changes();

  PathInfo lookUp(const std::string& path, bool followLinks) override;
  bool readFile(const std::string& path, std::string& text, std::size_t limit) override;
  std::vector<std::string> list(const std::string& directory) override;
  std::string readLink(const std::string& path) override;
  int createFile(std::string& name, mode_t mode) override;
  void writeAll(int file, const std::string& data, const std::string& name) override;
  void copyContent(const std::string& from, int file, const std::string& name) override;
  void sync(int file, const std::string& name) override;
  void close(int file, const std::string& name) override;
  void setOwnerAndMode(int file, uid_t uid, gid_t gid, mode_t mode, const std::string& name) override;
  void copyAttributes(const std::string& from, int file, const std::string& name) override;
  void rename(const std::string& from, const std::string& to) override;
  void link(const std::string& from, const std::string& to) override;
  void unlink(const std::string& path) override;
  void symlink(const std::string& target, std::string& name) override;
  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override;
  void makeDirectories(const std::string& path, mode_t mode) override;
  void makeDirectory(const std::string& path, mode_t mode) override;
  void setDirectoryMode(const std::string& path, mode_t mode) override;
  /// A preview opens nothing for writing: what is there is taken for writable.
  int openForWritingError(const std::string& path) override;
  int openForReadingError(const std::string& path) override;
  void removeDirectory(const std::string& path) override;
  void syncFile(const std::string& path) override;
  bool syncDirectoryOf(const std::string& path) override;

 private:
  struct Entry {
    PathInfo info;
    std::string text;  // a regular file's content or a link's target
  };

  // The entry at path as the run sees it now, links not followed.
  Entry current(const std::string& path);
  // The entry on disk, links not followed.
  Entry onDisk(const std::string& path);
  // path with every link that the run has made or changed followed.
  std::string resolved(const std::string& path);
  // A name from a template ending in six X's that nothing holds yet.
  void makeUnique(std::string& name);
  std::string& openText(int file, const std::string& name);

  FileSystem& below_;
  std::map<std::string, Entry> overlay_;  // a MISSING entry: removed by the run
  std::map<int, std::string> open_;       // handle: path
  int nextHandle_ = 1 << 20;
  unsigned nextUnique_ = 0;
};

}  // namespace kivo
