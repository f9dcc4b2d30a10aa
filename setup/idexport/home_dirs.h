#pragma once
// Home directory search in linear time: each directory that holds home directories is listed
// once per export, and every user is answered from that listing.
#include <sys/types.h>

#include <exception>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo {
class FileSystem;
}  // namespace kivo

namespace idexport {

/// Which entry of one directory each owner UID owns first, in listing order, or the failure
/// that listing the directory gave.
class DirectoryOwners {
 public:
  /// Lists dir, "." and ".." skipped, and looks up each entry's owner (following links);
  /// entries that cannot be examined own nothing. A failure to list is kept, not thrown.
  static DirectoryOwners list(kivo::FileSystem& fs, const std::string& dir);
  /// An entry met in listing order; only the first entry of each owner is kept.
  void add(const std::string& entryPath, uid_t owner);
  /// A failure that every question about this directory rethrows.
  void fail(std::exception_ptr failure) { failure_ = std::move(failure); }

  /// The first entry owned by uid, or null when none is. Rethrows the listing's failure.
  const std::string* firstOwnedBy(uid_t uid) const;

 private:
  std::unordered_map<uid_t, std::string> first_;
  std::exception_ptr failure_;
};

/// The listings of one export, keyed by directory path; each directory is listed on first use.
class HomeDirListings {
 public:
  explicit HomeDirListings(kivo::FileSystem& fs) : fs_(fs) {}
  const DirectoryOwners& of(const std::string& dir);

 private:
  kivo::FileSystem& fs_;
  std::map<std::string, DirectoryOwners> listings_;
};

}  // namespace idexport
