#pragma once
// The file-system calls that change files, behind one interface: the real one over POSIX, where
// a failed call becomes a SystemException carrying its errno (the one place that happens), and
// fakes for tests that fail chosen calls or lose what was not flushed.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/files.h"

namespace kivo {

/// What is at a path.
struct PathInfo {
  enum Kind { MISSING, REGULAR, DIRECTORY, SYMLINK, OTHER };
  Kind kind = MISSING;
  mode_t mode = 0;  // permission bits, set-id and sticky bits included
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t device = 0;  // with inode, which file it is: two names of one file have the same
  ino_t inode = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// What is at path; followLinks as stat, else as lstat. Throws when that cannot be told.
  virtual PathInfo lookUp(const std::string& path, bool followLinks) = 0;
  /// Reads the whole file at path (a link is followed) into text; false when nothing is
  /// there. Throws when it cannot be read to its end or holds more than limit bytes (EFBIG).
  virtual bool readFile(const std::string& path, std::string& text, std::size_t limit) = 0;
  /// The full paths of the entries of a directory, "." and ".." left out, in listing order.
  virtual std::vector<std::string> list(const std::string& directory) = 0;
  /// The target text of the symbolic link at path.
  virtual std::string readLink(const std::string& path) = 0;
  /// 0 when path can be opened for reading as a file, else the errno of the attempt (EISDIR
  /// for a directory); never blocks on a FIFO.
  virtual int openForReadingError(const std::string& path) = 0;
  /// Whether the regular file at path (a link is followed) can be opened for writing: 0, or
  /// the errno of the open. Anything but a regular file is never opened (0; EISDIR for a
  /// directory), so a FIFO cannot block and a device sees no open.
  virtual int openForWritingError(const std::string& path) = 0;
  /// Creates a new file for writing with exactly these permission bits, refusing to follow
  /// or replace anything at its name: from a template ending in six X's (replaced in place by
  /// a unique suffix), or at a fixed name, where a regular file left there before is removed
  /// first. Returns a handle for the calls below.
  virtual int createFile(std::string& name, mode_t mode) = 0;
  virtual void writeAll(int file, const std::string& data, const std::string& name) = 0;
  /// Writes the whole content of the regular file at from into the open file, piece by piece.
  virtual void copyContent(const std::string& from, int file, const std::string& name) = 0;
  virtual void sync(int file, const std::string& name) = 0;
  /// Closes the handle; a close that reports a failure is one.
  virtual void close(int file, const std::string& name) = 0;
  /// Gives the open file the owner and group (when the caller may) and exactly the mode.
  virtual void setOwnerAndMode(int file, uid_t uid, gid_t gid, mode_t mode, const std::string& name) = 0;
  /// Copies the extended attributes of from (access control lists and security labels
  /// included) onto the open file; attributes the file system cannot hold are skipped.
  virtual void copyAttributes(const std::string& from, int file, const std::string& name) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  /// A second name for from; throws with EEXIST when to exists.
  virtual void link(const std::string& from, const std::string& to) = 0;
  virtual void unlink(const std::string& path) = 0;
  /// A symbolic link holding target as given, at a fixed name or under a unique name made
  /// from a template ending in six X's (replaced in place); never replaces an entry.
  virtual void symlink(const std::string& target, std::string& name) = 0;
  /// Gives the entry at path (a link itself, not what it points at) the owner and group, when
  /// the caller may; otherwise it stays the caller's.
  virtual void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) = 0;
  /// Creates path and the directories above it that are missing, each with mode.
  virtual void makeDirectories(const std::string& path, mode_t mode) = 0;
  /// Creates the one directory path with exactly mode, whatever the file-creation mask: a run
  /// that dies meanwhile leaves no directory with another mode. EEXIST when anything is there.
  virtual void makeDirectory(const std::string& path, mode_t mode) = 0;
  /// Gives the directory at path exactly mode, never through a symbolic link (ELOOP, or
  /// ENOTDIR for anything but a directory).
  virtual void setDirectoryMode(const std::string& path, mode_t mode) = 0;
  /// Removes the empty directory at path (ENOTEMPTY when it holds anything).
  virtual void removeDirectory(const std::string& path) = 0;
  /// Flushes the file at path, written by someone else (a library), to the disk.
  virtual void syncFile(const std::string& path) = 0;
  /// Flushes the directory holding path, so a rename or link into it survives a crash. False
  /// when that failed: what was renamed is in place all the same.
  virtual bool syncDirectoryOf(const std::string& path) = 0;
};

/// Creates the directories above path that are missing, each with mode.
void makeParentDirectories(FileSystem& fs, const std::string& path, mode_t mode);

/// The machine's own file system.
FileSystem& systemFileSystem();

}  // namespace kivo
