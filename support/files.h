#pragma once
// File access of the support library: descriptors, whole-file reads, permission bits, temporary files.
#include <sys/types.h>

#include <fstream>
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

/// Reads the whole file into text. Returns false when it does not exist; throws
/// SystemException when it exists but cannot be read to its end.
bool readFileIfExists(const std::string& path, std::string& text);

/// What is at path, not following a final symbolic link. Throws SystemException when that
/// cannot be told.
enum class FileKind { Missing, Regular, Other };
FileKind fileKindOf(const std::string& path);

/// 0 when path can be opened for reading as a file, else the errno of the attempt (EISDIR
/// for a directory).
int openForReadingError(const std::string& path);

/// Permission bits (including set-id and sticky bits) of path, following links.
mode_t GetPerms(const std::string& path);

/// Creates a new unique file from templ (its trailing X's are replaced in place) with the
/// given permission bits and opens out on it. Throws SystemException on failure.
void OpenTempFile(std::string& templ, mode_t mode, std::ofstream& out);

/// Creates a new unique file from templ (ending in six X's, replaced in place) with exactly
/// the given permission bits; returns its descriptor. Throws SystemException on failure,
/// leaving no file behind.
UniqueFd createTemporaryFile(std::string& templ, mode_t mode);

/// Removes the regular files that createTemporaryFile could have made from templ: names of
/// its directory that are its file name with the six X's replaced by letters or digits.
/// Best effort; nothing is reported. Only for a caller that knows no other process is using
/// such a file.
void removeTemporariesOf(const std::string& templ);

/// The target text of the symbolic link at path, which is not followed. Throws SystemException
/// when path is not a symbolic link or cannot be read.
std::string readSymbolicLink(const std::string& path);

/// Creates a symbolic link with the given target text under a new unique name made from templ
/// (ending in six X's, replaced in place). Throws SystemException on failure.
void createTemporaryLink(std::string& templ, const std::string& target);

/// Removes the symbolic links that createTemporaryLink could have made from templ, found by
/// name as removeTemporariesOf finds files. Best effort; only for a caller that knows no other
/// process is using such a link.
void removeTemporaryLinksOf(const std::string& templ);

/// Writes content to path (created, or truncated when it exists; permission bits set to exactly
/// mode), flushes it to the disk and closes it. On any failure the partial file is removed and
/// SystemException is thrown, naming path.
void writeFileDurably(const std::string& path, const std::string& content, mode_t mode);

/// Writes content into a new file made from templ (as createTemporaryFile) with exactly the
/// given permission bits, flushes it to the disk and closes it; returns its name. On failure
/// nothing is left behind and SystemException is thrown.
std::string writeTemporaryFile(std::string templ, const std::string& content, mode_t mode);

/// Flushes the directory that holds path to the disk, so a rename or link into it survives a
/// crash. False when that failed: what was renamed or linked is in place all the same, only
/// its survival of a power cut is less certain, so callers go on.
bool syncDirectoryOf(const std::string& path);

}  // namespace kivo
