#pragma once
// Paths as directory components plus a final name, and directory listings.
#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kivo {

class Path {
 public:
  Path() = default;
  /// Splits text at '/'; empty components are dropped. A text that ends in '/' has no final name.
  explicit Path(const std::string& text);

  bool absolute() const { return absolute_; }
  const std::vector<std::string>& components() const { return components_; }
  const std::string& name() const { return name_; }

  /// Removes the final name; without one, removes the last directory component.
  void dropLast();
  /// This path with the final name turned into a directory and child as the new final name.
  Path operator/(const std::string& child) const;
  /// Components (and, with withName, the final name) joined by separator.
  std::string string(char separator = '/', bool withName = true) const;
  /// True when the path names something (following links).
  bool exists() const;

 private:
  bool absolute_ = false;
  std::vector<std::string> components_;
  std::string name_;
};

/// The directory that holds path: "." for a bare name, "/" for "/" and the names in it.
std::string directoryOf(const std::string& path);

/// Walks the entries of one directory as full paths, "." and ".." skipped, in listing order.
class directory_iterator {
 public:
  /// Throws NotFoundException ("<dir>: No such directory") when dir is missing and
  /// SystemException ("<dir>: Failed to open", rc errno) when it cannot be opened.
  explicit directory_iterator(const std::string& dir);
  ~directory_iterator();
  directory_iterator(const directory_iterator&) = delete;
  directory_iterator& operator=(const directory_iterator&) = delete;

  /// Stores the next entry's full path; false at the end of the listing.
  bool next(std::string& entryPath);

 private:
  std::string dir_;
  DIR* handle_ = nullptr;
};

/// The full paths of dir's entries, "." and ".." left out, in listing order: the whole
/// listing, for callers that change the directory while they go through it. Throws as
/// directory_iterator does.
std::vector<std::string> listDirectory(const std::string& dir);

}  // namespace kivo
