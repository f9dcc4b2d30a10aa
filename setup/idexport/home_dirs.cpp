#include "setup/idexport/home_dirs.h"

#include "support/exception.h"
#include "support/file_system.h"

namespace idexport {

DirectoryOwners DirectoryOwners::list(kivo::FileSystem& fs, const std::string& dir) {
  DirectoryOwners owners;
  std::vector<std::string> entries;
  try {
    entries = fs.list(dir);
  } catch (const kivo::KIVOException&) {
    owners.fail(std::current_exception());
    return owners;
  }
  for (const std::string& entry : entries) {
    try {
      const kivo::PathInfo info = fs.lookUp(entry, true);
      if (info.kind != kivo::PathInfo::MISSING) owners.add(entry, info.uid);
    } catch (const kivo::KIVOException&) {
      // An entry that cannot be examined owns nothing.
    }
  }
  return owners;
}

void DirectoryOwners::add(const std::string& entryPath, uid_t owner) { first_.emplace(owner, entryPath); }

const std::string* DirectoryOwners::firstOwnedBy(uid_t uid) const {
  if (failure_) std::rethrow_exception(failure_);
  const auto found = first_.find(uid);
  return found == first_.end() ? nullptr : &found->second;
}

const DirectoryOwners& HomeDirListings::of(const std::string& dir) {
  auto found = listings_.find(dir);
  if (found == listings_.end()) found = listings_.emplace(dir, DirectoryOwners::list(fs_, dir)).first;
  return found->second;
}

}  // namespace idexport
