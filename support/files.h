#pragma once
// File access of the support library: descriptors and whole-file reads.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo {

/// Owns one file descriptor and closes it when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The most a text file tessary reads or edits may hold.
constexpr std::size_t TEXT_FILE_LIMIT = std::size_t{64} << 20;

/// Reads the whole regular file into text, without blocking on a FIFO. Returns false when it
/// does not exist; throws SystemException when it exists but is not a regular file, cannot be
/// read to its end, or holds more than limit bytes (EFBIG).
bool readFileIfExists(const std::string& path, std::string& text, std::size_t limit = TEXT_FILE_LIMIT);

/// 0 when path can be opened for reading as a file, else the errno of the attempt (EISDIR
/// for a directory).
int openForReadingError(const std::string& path);

/// The target text of the symbolic link at path, which is not followed. Throws SystemException
/// when path is not a symbolic link or cannot be read.
std::string readSymbolicLink(const std::string& path);

}  // namespace kivo
