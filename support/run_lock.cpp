#include "support/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/system_error.h"

namespace kivo {

RunLock::RunLock(const std::string& path, int waitMs) {
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd_.valid()) KIVO_THROW_ERRNO("Cannot open lock file %s", path.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) KIVO_THROW_ERRNO("Cannot lock %s", path.c_str());
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string text;
      readFileIfExists(path, text);
      holder_ = std::strtol(text.c_str(), nullptr, 10);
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
