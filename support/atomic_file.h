#pragma once
// Replaces a file in one step: the new content goes to a temporary file in the same
// directory, is flushed to the disk and only then renamed over the file (or linked to its name
// when nothing may be there yet), and the directory is flushed. A reader sees the old file or
// the new one, never a part; a failure or a crash leaves the old file as it was.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "support/file_system.h"

namespace kivo {

class AtomicFile {
 public:
  /// The temporary file lies beside path, named from the template "<path>.tmp-XXXXXX"; in a
  /// root run, what a killed run left from that template is removed first (root runs that
  /// change files hold the run lock, so no other run can be writing such a file now).
  AtomicFile(FileSystem& fs, std::string path);
  /// temporaryName: the fixed name the temporary file takes (a name of its own that a
  /// configuration keeps), or a template ending in six X's.
  AtomicFile(FileSystem& fs, std::string path, std::string temporaryName);
  /// Removes the temporary file when it was not committed; never commits.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// The new file takes mode, owner, group and extended attributes from source instead of
  /// the file it replaces (a copy of source).
  void takeAttributesFrom(std::string source) { model_ = std::move(source); }
  /// Creates the temporary file empty now, so that a place that cannot take it fails early;
  /// write later fills it under the same name.
  void reserve();
  /// Writes, flushes and closes the temporary file. It gets the mode, owner, group and extended
  /// attributes (access control lists and security labels) of the file it will replace, when
  /// there is one (a link is followed), else mode and the caller's owner. Throws on failure,
  /// leaving no temporary file.
  void write(const std::string& content, mode_t mode);
  /// As write, with the content of the regular file at source, read piece by piece.
  void writeCopyOf(const std::string& source, mode_t mode);
  /// A write that finds the file as it would write it writes nothing and commits nothing, so
  /// that a second run leaves what is as it should be alone; off for a caller that must have a
  /// new file.
  void rewriteAlways() { rewriteAlways_ = true; }
  /// Renames the temporary file over the path and flushes the directory; nothing when the file
  /// there already holds the content with the attributes the new one would get (unchanged()).
  void commit();
  /// Whether write found the file as it would write it: nothing was written.
  bool unchanged() const { return unchanged_; }
  /// Gives the temporary file the path as its name only when nothing is there; false (and the
  /// temporary file removed) when something is.
  bool commitIfAbsent();

  /// Leaves the written temporary file in place under its name: nothing removes it anymore.
  void keep() { pending_ = false; }

  const std::string& temporaryName() const { return temporary_; }

 private:
  void discard() noexcept;
  void fill(mode_t mode, const std::function<void(int)>& writeContent);

  FileSystem& fs_;
  std::string path_;
  std::string temporary_;
  std::string model_;     // the file whose attributes the new one takes
  bool pending_ = false;  // a temporary file exists that nothing has committed
  bool unchanged_ = false;
  bool rewriteAlways_ = false;
  /// Whether the file at the path is a regular file that holds content, with the mode and
  /// owner the new one would take from the model.
  bool holds(const std::string& content);
};

/// Removes the entries of the given kind that a temporary name made from templ (ending in six
/// X's) could be: names in its directory that are its file name with the X's replaced by
/// letters or digits, owned by root. Best effort; nothing is reported. Only for a caller that knows no other
/// process is using such a file (a run holding the run lock).
void removeLeftovers(FileSystem& fs, const std::string& templ, PathInfo::Kind kind);

/// Removes what a killed run left at a fixed temporary name when this run writes nothing there:
/// a regular file of root's; anything else stays.
void removeLeftover(FileSystem& fs, const std::string& temporary);

}  // namespace kivo
