#include "setup/idexport/home_dirs.h"

#include "support/exception.h"
#include "support/file_system.h"
#include "support/path.h"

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
      if (info.kind != kivo::PathInfo::MISSING) {
        owners.add(entry, info.uid);
        continue;
      }
    } catch (const kivo::KIVOException&) {
      // An entry that cannot be examined owns nothing.
    }
    owners.addUnexamined(entry);
  }
  return owners;
}

namespace {

// What owners_ holds for an entry whose owner is not known.
constexpr uid_t UNEXAMINED = static_cast<uid_t>(-1);

}  // namespace

void DirectoryOwners::add(const std::string& entryPath, uid_t owner) {
  first_.emplace(owner, entryPath);
  owners_.insert_or_assign(entryPath, owner);
}

void DirectoryOwners::addUnexamined(const std::string& entryPath) { owners_.insert_or_assign(entryPath, UNEXAMINED); }

DirectoryOwners::Entry DirectoryOwners::entry(const std::string& entryPath, uid_t& owner) const {
  if (failure_) std::rethrow_exception(failure_);
  const auto found = owners_.find(entryPath);
  if (found == owners_.end()) return Entry::Absent;
  if (found->second == UNEXAMINED) return Entry::Unexamined;
  owner = found->second;
  return Entry::Owned;
}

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

std::string HomeDirListings::homeOf(const std::string& candidate, uid_t uid) {
  // The directory above the candidate and the candidate's name in it, as Path splits them:
  // cut at the last "/" unless the path holds empty components.
  std::string dir;
  std::string name;
  const std::size_t slash = candidate.rfind('/');
  if (candidate.find("//") == std::string::npos && slash != std::string::npos && slash + 1 < candidate.size()) {
    dir = slash == 0 ? "/" : candidate.substr(0, slash);
    name = candidate.substr(slash + 1);
  } else {
    kivo::Path parent(candidate);
    name = parent.name();
    parent.dropLast();
    dir = parent.string('/');
  }
  auto ownedByUser = [&]() {
    try {
      const kivo::PathInfo info = fs_.lookUp(candidate, true);
      return info.kind != kivo::PathInfo::MISSING && info.uid == uid;
    } catch (const kivo::KIVOException&) {
      return false;  // not examined: looked for among its neighbours
    }
  };

  // An entry of the listing owned by the user is the candidate itself; one owned by another
  // user, or no entry at all, leaves the search.
  const DirectoryOwners* listing = made(dir);
  if (listing != nullptr && listing->listed() && !name.empty() && !dir.empty() &&
      dir + (dir.back() != '/' ? "/" : "") + name == candidate) {
    uid_t owner = 0;
    const DirectoryOwners::Entry entry = listing->entry(candidate, owner);
    if (entry == DirectoryOwners::Entry::Owned && owner == uid) return candidate;
    const std::string* owned = listing->firstOwnedBy(uid);
    if (owned == nullptr) return candidate;
    if (entry == DirectoryOwners::Entry::Owned) return *owned;
    return ownedByUser() ? candidate : *owned;
  }
  if (ownedByUser()) return candidate;
  const std::string* owned = of(dir).firstOwnedBy(uid);
  return owned != nullptr ? *owned : candidate;
}

const DirectoryOwners* HomeDirListings::made(const std::string& dir) const {
  const auto found = listings_.find(dir);
  return found == listings_.end() ? nullptr : &found->second;
}

}  // namespace idexport
