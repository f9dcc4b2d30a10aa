#include "support/dpkg_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/path.h"
#include "support/system_error.h"

namespace kivo {
namespace {

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

DpkgFrontendLock::DpkgFrontendLock(std::chrono::milliseconds wait) {
  const std::string path = PATH;
  struct stat directory {};
  if (::lstat(directoryOf(path).c_str(), &directory) != 0 && errno == ENOENT) {
    held_ = true;  // no dpkg database: no package run to keep out
    return;
  }
  fd_.reset(::open(PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640));
  if (!fd_.valid()) KIVO_THROW_ERRNO("Cannot open dpkg's frontend lock %s", PATH);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd_.get(), F_SETLK, &lock) == 0) {
      held_ = true;
      return;
    }
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) KIVO_THROW_ERRNO("Cannot lock %s", PATH);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  struct flock holder = wholeFile(F_WRLCK);
  if (::fcntl(fd_.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) holder_ = holder.l_pid;
}

}  // namespace kivo
