#include "support/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/exception.h"
#include "support/system_error.h"

namespace kivo {

namespace {

// The process ID in the lock file when it names a running process of this program; 0 when the
// file names none (another program holds the lock, or the run that wrote it has ended).
long runningHolder(const std::string& path) {
  std::string text;
  std::string name;
  try {
    readFileIfExists(path, text);
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 0 || !readFileIfExists("/proc/" + std::to_string(pid) + "/comm", name)) return 0;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name == program_invocation_short_name ? pid : 0;
  } catch (const KIVOException&) {
    return 0;
  }
}

}  // namespace

RunLock::RunLock(const std::string& path, int waitMs) {
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd_.valid() && errno == EROFS) {
    // A read-only /run (a rescue system): a lock file that is there locks as well when opened
    // for reading; where there is none, no other run can make one either.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd_.valid() && errno == ENOENT) {
      held_ = true;
      unguarded_ = true;
      return;
    }
  }
  if (!fd_.valid()) KIVO_THROW_ERRNO("Cannot open lock file %s", path.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) KIVO_THROW_ERRNO("Cannot lock %s", path.c_str());
    if (std::chrono::steady_clock::now() >= deadline) {
      holder_ = runningHolder(path);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  held_ = true;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_.get(), 0) == 0 && ::pwrite(fd_.get(), pid.data(), pid.size(), 0) < 0) {
    // The ID only helps the message of a run that has to wait; the lock itself is held.
  }
}

}  // namespace kivo
