#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/path.h"
#include "support/system_error.h"

namespace kivo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool readFileIfExists(const std::string& path, std::string& text, std::size_t limit) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the run up; only a regular
  // file is read, so a device cannot feed it without end.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    KIVO_THROW_ERRNO("Cannot open file %s", path.c_str());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) KIVO_THROW_ERRNO("Cannot open file %s", path.c_str());
  if (S_ISDIR(st.st_mode)) throwSystemError("kivo", __LINE__, EISDIR, "Cannot read file %s", path.c_str());
  if (!S_ISREG(st.st_mode))
    throw SystemException("kivo", __LINE__,
                          formatMessage("Cannot read file %s: it is not a regular file", path.c_str()).c_str(),
                          "kivo::SystemException", EINVAL);
  text.clear();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      KIVO_THROW_ERRNO("Cannot read file %s", path.c_str());
    }
    if (static_cast<std::size_t>(n) > limit - text.size())
      throwSystemError("kivo", __LINE__, EFBIG, "Cannot read file %s", path.c_str());
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

int openForReadingError(const std::string& path) {
  // Non-blocking, so that a FIFO cannot hold the caller up.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

std::string readSymbolicLink(const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) KIVO_THROW_ERRNO("Cannot read link %s", path.c_str());
    // A target that fills the buffer may have been cut short: read again with more room.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kivo
