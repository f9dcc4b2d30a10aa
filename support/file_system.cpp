#include "support/file_system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/files.h"
#include "support/path.h"
#include "support/system_error.h"

namespace kivo {

namespace {

constexpr const char* RANDOM_SUFFIX = "XXXXXX";

bool endsWithRandomSuffix(const std::string& name) {
  return name.size() >= 6 && name.compare(name.size() - 6, 6, RANDOM_SUFFIX) == 0;
}

// A new unique file from templ (ending in six X's, replaced in place) with exactly the given
// permission bits; no file is left behind when that fails.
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

// Every missing directory of path, its final name included, with the given mode.
void createDirectories(const Path& path, mode_t mode) {
  std::vector<std::string> parts(path.components());
  if (!path.name().empty()) parts.push_back(path.name());
  std::string current = path.absolute() ? "" : ".";
  for (const std::string& part : parts) {
    current += "/" + part;
    if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    KIVO_THROW_ERRNO("Cannot create directory %s", current.c_str());
  }
}

// The names of the extended attributes of path (an empty list when it has none or the file
// system keeps none).
std::vector<std::string> attributeNames(const std::string& path) {
  std::vector<char> names(1024);
  for (;;) {
    const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
    if (n >= 0) {
      std::vector<std::string> out;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const std::string name(names.data() + at);
        out.push_back(name);
        at += name.size() + 1;
      }
      return out;
    }
    if (errno == ENOTSUP || errno == ENODATA) return {};
    if (errno != ERANGE) KIVO_THROW_ERRNO("Cannot list the attributes of %s", path.c_str());
    names.resize(names.size() * 4);
  }
}

// A symbolic link under a unique name made from templ. symlink never replaces an existing
// name, so a name already taken is simply tried again.
void symlinkUnderUniqueName(const std::string& target, std::string& templ) {
  constexpr std::size_t RANDOM_PART = 6;
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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

void writeBytes(int file, const char* data, std::size_t size, const std::string& name) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(file, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) KIVO_THROW_ERRNO("Cannot write %s", name.c_str());
    done += static_cast<std::size_t>(n);
  }
}

// The POSIX calls, each failure turned into a SystemException here and nowhere else.
class PosixFileSystem : public FileSystem {
 public:
  PathInfo lookUp(const std::string& path, bool followLinks) override {
    struct stat st {};
    PathInfo info;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      if (errno == ENOENT) return info;
      KIVO_THROW_ERRNO("Cannot look at %s", path.c_str());
    }
    info.kind = S_ISREG(st.st_mode)   ? PathInfo::REGULAR
                : S_ISDIR(st.st_mode) ? PathInfo::DIRECTORY
                : S_ISLNK(st.st_mode) ? PathInfo::SYMLINK
                                      : PathInfo::OTHER;
    info.mode = st.st_mode & 07777;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    return info;
  }

  int openForReadingError(const std::string& path) override { return kivo::openForReadingError(path); }

  int openForWritingError(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return 0;
    const UniqueFd probe(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return probe.valid() ? 0 : errno;
  }

  bool readFile(const std::string& path, std::string& text, std::size_t limit) override {
    return readFileIfExists(path, text, limit);
  }

  std::vector<std::string> list(const std::string& directory) override { return listDirectory(directory); }

  std::string readLink(const std::string& path) override { return readSymbolicLink(path); }

  int createFile(std::string& name, mode_t mode) override {
    if (endsWithRandomSuffix(name)) return createTemporaryFile(name, mode).release();
    // A fixed name: a file a killed run left there goes first; a directory there is refused
    // by the open.
    struct stat st {};
    const bool present = ::lstat(name.c_str(), &st) == 0;
    if (present && !S_ISDIR(st.st_mode) && ::unlink(name.c_str()) != 0)
      KIVO_THROW_ERRNO("Cannot remove %s", name.c_str());
    const int exclusive = present && S_ISDIR(st.st_mode) ? 0 : O_EXCL;
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
    if (!fd.valid()) KIVO_THROW_ERRNO("Cannot create %s", name.c_str());
    if (::fchmod(fd.get(), mode) != 0) {
      const int err = errno;
      ::unlink(name.c_str());
      throwSystemError("kivo", __LINE__, err, "Cannot set permissions of %s", name.c_str());
    }
    return fd.release();
  }

  void writeAll(int file, const std::string& data, const std::string& name) override {
    writeBytes(file, data.data(), data.size(), name);
  }

  void copyContent(const std::string& from, int file, const std::string& name) override {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the run up.
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0) KIVO_THROW_ERRNO("Cannot open %s", from.c_str());
    if (!S_ISREG(st.st_mode)) throwSystemError("kivo", __LINE__, EINVAL, "%s is not a regular file", from.c_str());
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n == 0) return;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) KIVO_THROW_ERRNO("Cannot read %s", from.c_str());
      writeBytes(file, buffer.data(), static_cast<std::size_t>(n), name);
    }
  }

  void sync(int file, const std::string& name) override {
    if (::fsync(file) != 0) KIVO_THROW_ERRNO("Cannot flush %s to disk", name.c_str());
  }

  void close(int file, const std::string& name) override {
    if (::close(file) != 0) KIVO_THROW_ERRNO("Cannot close %s", name.c_str());
  }

  void setOwnerAndMode(int file, uid_t uid, gid_t gid, mode_t mode, const std::string& name) override {
    // Only root can give a file another owner; otherwise it stays the caller's.
    if (::fchown(file, uid, gid) != 0 && errno != EPERM) KIVO_THROW_ERRNO("Cannot give %s its owner", name.c_str());
    if (::fchmod(file, mode) != 0) KIVO_THROW_ERRNO("Cannot set permissions of %s", name.c_str());
  }

  void copyAttributes(const std::string& from, int file, const std::string& name) override {
    for (const std::string& attribute : attributeNames(from)) {
      std::vector<char> value(256);
      ssize_t n;
      while ((n = ::getxattr(from.c_str(), attribute.c_str(), value.data(), value.size())) < 0 && errno == ERANGE)
        value.resize(value.size() * 4);
      if (n < 0) {
        if (errno == ENODATA) continue;
        KIVO_THROW_ERRNO("Cannot read attribute %s of %s", attribute.c_str(), from.c_str());
      }
      if (::fsetxattr(file, attribute.c_str(), value.data(), static_cast<std::size_t>(n), 0) != 0 && errno != ENOTSUP &&
          errno != EPERM)
        KIVO_THROW_ERRNO("Cannot set attribute %s of %s", attribute.c_str(), name.c_str());
    }
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) KIVO_THROW_ERRNO("Cannot rename %s to %s", from.c_str(), to.c_str());
  }

  void link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) KIVO_THROW_ERRNO("Cannot link %s to %s", to.c_str(), from.c_str());
  }

  void unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) KIVO_THROW_ERRNO("Cannot remove %s", path.c_str());
  }

  void removeDirectory(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) KIVO_THROW_ERRNO("Cannot remove the directory %s", path.c_str());
  }

  void symlink(const std::string& target, std::string& name) override {
    if (endsWithRandomSuffix(name)) return symlinkUnderUniqueName(target, name);
    if (::symlink(target.c_str(), name.c_str()) != 0) KIVO_THROW_ERRNO("Cannot make symlink %s", name.c_str());
  }

  void setLinkOwner(const std::string& path, uid_t uid, gid_t gid) override {
    if (::lchown(path.c_str(), uid, gid) != 0 && errno != EPERM)
      KIVO_THROW_ERRNO("Cannot give %s its owner", path.c_str());
  }

  void makeDirectories(const std::string& path, mode_t mode) override {
    const Path directory(path);
    if (!directory.exists()) createDirectories(directory, mode);
  }

  void makeDirectory(const std::string& path, mode_t mode) override {
    const mode_t mask = ::umask(0);
    const int made = ::mkdir(path.c_str(), mode);
    const int err = errno;
    ::umask(mask);
    if (made != 0) throwSystemError("kivo", __LINE__, err, "Cannot create directory %s", path.c_str());
  }

  void setDirectoryMode(const std::string& path, mode_t mode) override {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) KIVO_THROW_ERRNO("Cannot open the directory %s", path.c_str());
    if (::fchmod(fd.get(), mode) != 0) KIVO_THROW_ERRNO("Cannot set permissions of %s", path.c_str());
  }

  void syncFile(const std::string& path) override {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) KIVO_THROW_ERRNO("Cannot open %s", path.c_str());
    if (::fsync(fd.get()) != 0) KIVO_THROW_ERRNO("Cannot flush %s to disk", path.c_str());
  }

  bool syncDirectoryOf(const std::string& path) override {
    const std::string dir = directoryOf(path);
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
  }
};

}  // namespace

void makeParentDirectories(FileSystem& fs, const std::string& path, mode_t mode) {
  const std::string parent = directoryOf(path);
  if (parent != "/" && parent != ".") fs.makeDirectories(parent, mode);
}

FileSystem& systemFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace kivo
