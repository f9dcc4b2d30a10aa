#include "setup/idexport/home_dirs.h"

#include <sys/stat.h>

#include "support/exception.h"
#include "support/path.h"

namespace idexport {

DirectoryOwners DirectoryOwners::list(const std::string& dir) {
  DirectoryOwners owners;
  try {
    kivo::directory_iterator listing(dir);
    for (std::string entry; listing.next(entry);) {
      struct stat st {};
      if (::stat(entry.c_str(), &st) == 0) owners.add(entry, st.st_uid);
    }
  } catch (const kivo::KIVOException&) {
    owners.fail(std::current_exception());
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
  if (found == listings_.end()) found = listings_.emplace(dir, DirectoryOwners::list(dir)).first;
  return found->second;
}

}  // namespace idexport
