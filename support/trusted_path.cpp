#include "support/trusted_path.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "support/path.h"
#include "support/system_error.h"

namespace kivo {
namespace {

std::string workingDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) KIVO_THROW_ERRNO("Cannot tell the working directory");
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool trustedOwner(uid_t owner, uid_t user) { return owner == 0 || owner == user; }

// Refuses a directory that someone other than root or user could change entries of.
void checkDirectory(const std::string& path, const PathInfo& info, uid_t user) {
  if (info.kind != PathInfo::DIRECTORY) return;  // the next lookup reports what is wrong
  if (!trustedOwner(info.uid, user))
    throw UntrustedPath(formatMessage("%s belongs to uid %u", path.c_str(), static_cast<unsigned>(info.uid)));
  if ((info.mode & 022) != 0 && (info.mode & 01000) == 0)
    throw UntrustedPath(formatMessage("%s can be written by users other than its owner", path.c_str()));
}

}  // namespace

void checkRootOnlyDirectories(FileSystem& fs, const std::string& path) {
  std::deque<std::string> pending;
  pathwalk::pushComponents(pending, path);
  for (std::string at = "/";; at = pathwalk::join(at, pending.front()), pending.pop_front()) {
    const PathInfo info = fs.lookUp(at, false);
    if (info.kind == PathInfo::MISSING) return;  // made by root from here down
    const auto refuse = [&at](const std::string& why) {
      throw UntrustedPath(formatMessage("Refusing %s for tessary's own state: it %s", at.c_str(), why.c_str()));
    };
    const unsigned mode = info.mode & 07777U;
    if (info.kind == PathInfo::SYMLINK) refuse("is a symbolic link");
    if (info.kind != PathInfo::DIRECTORY) refuse("is not a directory");
    if (info.uid != 0)
      refuse(formatMessage("is owned by uid %u (mode %04o), not by root", static_cast<unsigned>(info.uid), mode));
    if ((info.mode & 022) != 0) refuse(formatMessage("is writable by group or others (mode %04o)", mode));
    if (pending.empty()) return;
  }
}

bool readRootsFile(FileSystem& fs, const std::string& path, std::string& text, std::size_t limit,
                   std::string& untrusted, std::string* resolvedName) {
  try {
    const std::string resolved = resolveTrustedPath(fs, path, 0);
    const PathInfo info = fs.lookUp(resolved, true);
    if (info.kind != PathInfo::MISSING && (info.uid != 0 || (info.mode & 022) != 0)) {
      if (untrusted.empty()) untrusted = resolved + " could be changed by a user other than root";
      return false;
    }
    if (resolvedName != nullptr) *resolvedName = resolved;
    return fs.readFile(resolved, text, limit);
  } catch (const UntrustedPath& failure) {
    if (untrusted.empty()) untrusted = failure.what();
    return false;
  } catch (const KIVOException& failure) {
    if (failure.rc() == EFBIG) throw;
    return false;
  }
}

namespace pathwalk {

void pushComponents(std::deque<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path + "/") {
    if (c != '/') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parentOf(const std::string& path) { return directoryOf(path); }

}  // namespace pathwalk

std::string resolveTrustedPath(FileSystem& fs, const std::string& path, uid_t user) {
  std::deque<std::string> pending;
  pathwalk::pushComponents(pending, path);
  if (path.empty() || path[0] != '/') pathwalk::pushComponents(pending, workingDirectory());
  std::string resolved = "/";
  PathInfo directory = fs.lookUp(resolved, false);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      resolved = pathwalk::parentOf(resolved);
      directory = fs.lookUp(resolved, false);
      continue;
    }
    checkDirectory(resolved, directory, user);
    const std::string next = pathwalk::join(resolved, name);
    const PathInfo info = fs.lookUp(next, false);
    if (info.kind == PathInfo::MISSING) {
      // Nothing there yet: what is created under a trusted directory is root's own.
      resolved = next;
      for (const std::string& rest : pending) resolved = pathwalk::join(resolved, rest);
      return resolved;
    }
    if (info.kind == PathInfo::SYMLINK) {
      const bool othersMayAdd = (directory.mode & 022) != 0;  // only with the sticky bit, checked above
      if (othersMayAdd && !trustedOwner(info.uid, user))
        throw UntrustedPath(formatMessage("%s is a symbolic link placed by uid %u in %s", next.c_str(),
                                          static_cast<unsigned>(info.uid), resolved.c_str()));
      if (++links > pathwalk::MAX_LINKS) throwSystemError("kivo", __LINE__, ELOOP, "Cannot resolve %s", path.c_str());
      const std::string target = fs.readLink(next);
      pathwalk::pushComponents(pending, target);
      if (!target.empty() && target[0] == '/') {
        resolved = "/";
        directory = fs.lookUp(resolved, false);
      }
      continue;
    }
    resolved = next;
    directory = info;
  }
  return resolved;
}

}  // namespace kivo
