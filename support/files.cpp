#include "support/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/path.h"
#include "support/system_error.h"

namespace kivo {
namespace {

// The directory that holds path: "." for a bare name, "/" for a name in the root.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void writeAll(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) KIVO_THROW_ERRNO("Cannot write %s", path.c_str());
    done += static_cast<std::size_t>(n);
  }
}

// Writes content to the open file at path, flushes it to the disk and closes it; on failure
// the file is removed.
void finishFile(UniqueFd fd, const std::string& content, const std::string& path) {
  try {
    writeAll(fd.get(), content, path);
    if (::fsync(fd.get()) != 0) KIVO_THROW_ERRNO("Cannot flush %s to disk", path.c_str());
    if (::close(fd.release()) != 0) KIVO_THROW_ERRNO("Cannot close %s", path.c_str());
  } catch (...) {
    fd.reset();
    ::unlink(path.c_str());
    throw;
  }
}

// Removes the entries of the given type (S_IFREG or S_IFLNK) whose names are templ's file name
// with its six trailing X's replaced by letters or digits.
void removeEntriesOf(const std::string& templ, mode_t type) {
  constexpr std::size_t RANDOM_PART = 6;
  const std::string name = Path(templ).name();
  if (name.size() < RANDOM_PART || name.compare(name.size() - RANDOM_PART, RANDOM_PART, "XXXXXX") != 0) return;
  const std::string prefix = name.substr(0, name.size() - RANDOM_PART);
  try {
    directory_iterator entries(directoryOf(templ));
    for (std::string path; entries.next(path);) {
      const std::string candidate = Path(path).name();
      if (candidate.size() != name.size() || candidate.compare(0, prefix.size(), prefix) != 0) continue;
      const bool random = std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
      struct stat st {};
      if (random && ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type) ::unlink(path.c_str());
    }
  } catch (const KIVOException&) {
    // A directory that cannot be listed holds nothing this could remove.
  }
}

}  // namespace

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

bool readFileIfExists(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    KIVO_THROW_ERRNO("Cannot open file %s", path.c_str());
  }
  text.clear();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      KIVO_THROW_ERRNO("Cannot read file %s", path.c_str());
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

FileKind fileKindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? FileKind::Regular : FileKind::Other;
  if (errno == ENOENT) return FileKind::Missing;
  KIVO_THROW_ERRNO("Cannot examine %s", path.c_str());
}

int openForReadingError(const std::string& path) {
  // Non-blocking, so that a FIFO cannot hold the caller up.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

mode_t GetPerms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) KIVO_THROW_ERRNO("Cannot get permissions of %s", path.c_str());
  return st.st_mode & 07777;
}

UniqueFd createTemporaryFile(std::string& templ, mode_t mode) {
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) KIVO_THROW_ERRNO("Cannot create temporary file %s", templ.c_str());
  templ.assign(name.data());
  if (::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    ::unlink(templ.c_str());
    throwSystemError("kivo", __LINE__, err, "Cannot set permissions of %s", templ.c_str());
  }
  return fd;
}

void OpenTempFile(std::string& templ, mode_t mode, std::ofstream& out) {
  createTemporaryFile(templ, mode);
  out.open(templ, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    const int err = errno;
    ::unlink(templ.c_str());
    throwSystemError("kivo", __LINE__, err, "Cannot open temporary file %s", templ.c_str());
  }
}

void removeTemporariesOf(const std::string& templ) { removeEntriesOf(templ, S_IFREG); }

void removeTemporaryLinksOf(const std::string& templ) { removeEntriesOf(templ, S_IFLNK); }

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

void createTemporaryLink(std::string& templ, const std::string& target) {
  constexpr std::size_t RANDOM_PART = 6;
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (templ.size() < RANDOM_PART || templ.compare(templ.size() - RANDOM_PART, RANDOM_PART, "XXXXXX") != 0)
    throwSystemError("kivo", __LINE__, EINVAL, "Cannot create temporary link %s", templ.c_str());
  // symlink never replaces an existing name, so a name already taken is simply tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[RANDOM_PART];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      KIVO_THROW_ERRNO("Cannot create temporary link %s", templ.c_str());
    }
    std::string name = templ;
    for (std::size_t i = 0; i < RANDOM_PART; ++i)
      name[name.size() - RANDOM_PART + i] = LETTERS[random[i] % (sizeof LETTERS - 1)];
    if (::symlink(target.c_str(), name.c_str()) == 0) {
      templ = name;
      return;
    }
    if (errno != EEXIST) KIVO_THROW_ERRNO("Cannot create temporary link %s", templ.c_str());
  }
  throwSystemError("kivo", __LINE__, EEXIST, "Cannot create temporary link %s", templ.c_str());
}

void writeFileDurably(const std::string& path, const std::string& content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
  if (!fd.valid()) KIVO_THROW_ERRNO("Cannot create %s", path.c_str());
  if (::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    throwSystemError("kivo", __LINE__, err, "Cannot set permissions of %s", path.c_str());
  }
  finishFile(std::move(fd), content, path);
}

std::string writeTemporaryFile(std::string templ, const std::string& content, mode_t mode) {
  finishFile(createTemporaryFile(templ, mode), content, templ);
  return templ;
}

bool syncDirectoryOf(const std::string& path) {
  const std::string dir = directoryOf(path);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

}  // namespace kivo
