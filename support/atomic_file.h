#pragma once
// Replaces a file in one step: the new content goes to a temporary file in the same
// directory, is flushed to the disk and only then renamed over the file (or linked to its name
// when nothing may be there yet), and the directory is flushed. A reader sees the old file or
// the new one, never a part; a failure or a crash leaves the old file as it was.
#include <sys/types.h>

#include <string>

#include "support/file_system.h"

namespace kivo {

class AtomicFile {
 public:
  /// temporaryName: a template ending in six X's, or the fixed name the temporary file takes.
  AtomicFile(FileSystem& fs, std::string path, std::string temporaryName);
  /// Removes the temporary file when it was not committed; never commits.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Writes, flushes and closes the temporary file. It gets the mode, owner, group and extended
  /// attributes (access control lists and security labels) of the file it will replace, when
  /// there is one (a link is followed), else mode and the caller's owner. Throws on failure,
  /// leaving no temporary file.
  void write(const std::string& content, mode_t mode);
  /// Renames the temporary file over the path and flushes the directory.
  void commit();
  /// Gives the temporary file the path as its name only when nothing is there; false (and the
  /// temporary file removed) when something is.
  bool commitIfAbsent();

  const std::string& temporaryName() const { return temporary_; }

 private:
  void discard() noexcept;

  FileSystem& fs_;
  std::string path_;
  std::string temporary_;
  bool pending_ = false;  // a temporary file exists that nothing has committed
};

}  // namespace kivo
