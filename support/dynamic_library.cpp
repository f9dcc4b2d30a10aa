#include "support/dynamic_library.h"

#include <dlfcn.h>

#include <deque>
#include <vector>

#include "support/exception.h"
#include "support/file_system.h"
#include "support/trusted_path.h"

namespace kivo {
namespace {

std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

// Why an entry root goes through or ends in could have been changed by someone else; "" when not.
std::string ownershipFault(const std::string& path, const PathInfo& info) {
  if (info.uid != 0)
    return formatMessage("%s is owned by uid %lu, not root", path.c_str(), static_cast<unsigned long>(info.uid));
  if ((info.mode & 022) != 0)
    return formatMessage("%s is writable by group or others (mode %04lo)", path.c_str(),
                         static_cast<unsigned long>(info.mode));
  return "";
}

std::string refusalOf(FileSystem& fs, const std::string& path) {
  if (path.empty() || path[0] != '/') return path + " is not an absolute path";
  std::deque<std::string> pending;
  pathwalk::pushComponents(pending, path);
  std::string resolved = "/";
  PathInfo current = fs.lookUp(resolved, false);
  std::string fault = ownershipFault(resolved, current);
  int links = 0;
  // Walks the path as the kernel resolves it: each directory is checked before a name in it is
  // trusted, and a link's target is walked in its place.
  while (fault.empty() && !pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      resolved = pathwalk::parentOf(resolved);  // checked on the way down
      current = fs.lookUp(resolved, false);
      continue;
    }
    if (current.kind != PathInfo::DIRECTORY) return resolved + " is not a directory";
    const std::string next = pathwalk::join(resolved, name);
    const PathInfo info = fs.lookUp(next, false);
    if (info.kind == PathInfo::MISSING) return "";
    if (info.kind == PathInfo::SYMLINK) {
      // Only who may change the directory holding a link may change the link: that was checked.
      if (++links > pathwalk::MAX_LINKS) return path + " leads through too many symbolic links";
      const std::string target = fs.readLink(next);
      pathwalk::pushComponents(pending, target);
      if (!target.empty() && target[0] == '/') {
        resolved = "/";
        current = fs.lookUp(resolved, false);
      }
      continue;
    }
    fault = ownershipFault(next, info);
    resolved = next;
    current = info;
  }
  if (fault.empty() && current.kind != PathInfo::REGULAR) fault = resolved + " is not a regular file";
  return fault;
}

// The interpreter a script names on its "#!" line; "" for a file that is not a script. A file
// of more than a megabyte is taken for a program of its own: scripts are small.
std::string scriptInterpreter(FileSystem& fs, const std::string& path) {
  std::string text;
  try {
    if (!fs.readFile(path, text, std::size_t{1} << 20)) return "";
  } catch (const KIVOException&) {
    return "";
  }
  if (text.compare(0, 2, "#!") != 0) return "";
  const std::string line = text.substr(2, text.find('\n') - 2);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return line.substr(start, line.find_first_of(" \t", start) - start);
}

}  // namespace

std::string componentRefusal(FileSystem& fs, const std::string& path) {
  try {
    return refusalOf(fs, path);
  } catch (const KIVOException& failure) {
    return failure.what();  // a component that cannot be examined cannot be trusted either
  }
}

std::string programRefusal(FileSystem& fs, const std::string& path) {
  try {
    if (fs.lookUp(path, true).kind == PathInfo::MISSING) return path + " is missing";
  } catch (const KIVOException& failure) {
    return failure.what();
  }
  const std::string refusal = componentRefusal(fs, path);
  if (!refusal.empty()) return refusal;
  const std::string interpreter = scriptInterpreter(fs, path);
  if (interpreter.empty()) return "";
  const std::string interpreterRefusal = programRefusal(fs, interpreter);
  return interpreterRefusal.empty() ? "" : "its interpreter: " + interpreterRefusal;
}

DynamicLibrary::~DynamicLibrary() { unload(); }

bool DynamicLibrary::load(const std::string& path) {
  unload();
  error_ = componentRefusal(systemFileSystem(), path);
  if (!error_.empty()) return false;
  ::dlerror();
  handle_ = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = loaderError();
  return handle_ != nullptr;
}

void* DynamicLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) error_ = loaderError();
  return address;
}

void DynamicLibrary::unload() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace kivo
