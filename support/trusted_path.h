#pragma once
// Resolving a path that root will write to without being led elsewhere: every directory on the
// way must be one that only root (or the user running tessary) can change, and a symbolic link
// is followed only when nobody else could have placed it.
#include <sys/types.h>

#include <cerrno>
#include <deque>
#include <string>

#include "support/exception.h"
#include "support/file_system.h"

namespace kivo {

/// A path that another user could redirect; what() says which component and why.
class UntrustedPath : public KIVOException {
 public:
  explicit UntrustedPath(const std::string& reason) : KIVOException(reason, "kivo::UntrustedPath", EPERM) {}
};

/// Resolves path (relative to the working directory when not absolute) one component at a time
/// and returns it absolute, with "." and ".." and the trusted links on the way resolved. Names
/// that do not exist yet are kept as given. Every directory the path goes through must be owned
/// by root or user and must not be writable by group or others unless its sticky bit is set; a
/// symbolic link in a sticky directory that others can write to must itself be owned by root or
/// user. Throws UntrustedPath otherwise, SystemException when a component cannot be examined.
std::string resolveTrustedPath(FileSystem& fs, const std::string& path, uid_t user);

/// Checks that every directory from / down to path that exists is a real directory (no
/// symbolic link), owned by root and writable by root alone: a place for root's own state that
/// nobody else can swap or fill. Throws UntrustedPath naming the first that is not, with its
/// owner and mode; SystemException when one cannot be examined.
void checkRootOnlyDirectories(FileSystem& fs, const std::string& path);

/// Reads the file at path only when nobody but root could have put its text there: path resolves
/// through directories and links only root controls (resolveTrustedPath), and the file is root's
/// and writable by root alone. False when it is missing or cannot be read, and when it is not
/// trusted (then untrusted, when empty, says why); throws (EFBIG) when it holds more than limit
/// bytes. resolvedName, when given, gets the path resolved.
bool readRootsFile(FileSystem& fs, const std::string& path, std::string& text, std::size_t limit,
                   std::string& untrusted, std::string* resolvedName = nullptr);

/// The steps of walking a path as the kernel resolves it, one component at a time.
namespace pathwalk {
/// Symbolic links followed at most, as the kernel does before it gives up with ELOOP.
constexpr int MAX_LINKS = 40;
/// Puts the components of path in front of those still to be walked.
void pushComponents(std::deque<std::string>& pending, const std::string& path);
std::string join(const std::string& directory, const std::string& name);
/// The directory that holds the absolute path; "/" for "/" itself.
std::string parentOf(const std::string& path);
}  // namespace pathwalk

}  // namespace kivo
