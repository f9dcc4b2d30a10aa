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
  /// An entry met in the listing whose owner could not be learnt.
  void addUnexamined(const std::string& entryPath);
  /// A failure that every question about this directory rethrows.
  void fail(std::exception_ptr failure) { failure_ = std::move(failure); }
  /// Whether the directory was listed (else every question rethrows the failure).
  bool listed() const { return !failure_; }

  /// The first entry owned by uid, or null when none is. Rethrows the listing's failure.
  const std::string* firstOwnedBy(uid_t uid) const;

  /// What the listing says of the entry with this full path.
  enum class Entry { Absent, Unexamined, Owned };
  /// Absent when the listing has no such entry, Unexamined when it has but no owner is known,
  /// else Owned with owner set. Rethrows the listing's failure.
  Entry entry(const std::string& entryPath, uid_t& owner) const;

 private:
  std::unordered_map<uid_t, std::string> first_;
  /// Every entry's owner; -1 (no ID) for one not examined.
  std::unordered_map<std::string, uid_t> owners_;
  std::exception_ptr failure_;
};

/// The listings of one export, keyed by directory path; each directory is listed on first use.
class HomeDirListings {
 public:
  explicit HomeDirListings(kivo::FileSystem& fs) : fs_(fs) {}
  const DirectoryOwners& of(const std::string& dir);
  /// The listing of dir when it was made already, else null.
  const DirectoryOwners* made(const std::string& dir) const;

  /// The home directory of the user uid whose home by the template is candidate: candidate
  /// when what it names (links followed) is owned by uid; else the first entry of the
  /// directory above it owned by uid, in listing order; else candidate. Throws the failure
  /// to list that directory when the answer needs its listing.
  ///
  /// The file system is asked about candidate only where the listing cannot answer: before
  /// the directory is listed (its first user), when the listing failed or does not hold the
  /// candidate's path, when the candidate's entry could not be examined, and when the
  /// candidate is not listed (a file system that ignores letter case, an automounted
  /// directory) while the search would give another entry.
  std::string homeOf(const std::string& candidate, uid_t uid);

 private:
  kivo::FileSystem& fs_;
  std::map<std::string, DirectoryOwners> listings_;
};

}  // namespace idexport
