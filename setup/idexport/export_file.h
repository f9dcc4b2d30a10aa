#pragma once
// An export file written completely or not at all: a temporary file beside it, renamed over
// it on commit. The user and the group file are both written before either is committed, so
// a run that fails half-way leaves the earlier pair as it was.
#include <memory>
#include <string>

namespace kivo {
class AtomicFile;
class FileSystem;
}  // namespace kivo

namespace idexport {

/// Permission bits of an export file, those of the password and group files.
constexpr unsigned EXPORT_FILE_MODE = 0644;

class ExportFile {
 public:
  /// Creates the directories above path and the temporary file beside it, so that a place
  /// that cannot take the file fails before any lookup. fs must outlive this object.
  /// Throws SambaSetupException (rc::EXPORT_FILE_FAILED).
  ExportFile(kivo::FileSystem& fs, std::string path);
  /// Removes the temporary file unless it was committed.
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  /// Writes content to the temporary file and flushes it to the disk; path is not touched.
  /// Throws SambaSetupException (rc::EXPORT_FILE_FAILED).
  void write(const std::string& content);
  /// Renames the written temporary file over path. On failure path keeps what it held.
  /// Throws SambaSetupException (rc::EXPORT_FILE_FAILED).
  void commit();

 private:
  [[noreturn]] void fail(const char* reason) const;

  std::string path_;
  std::unique_ptr<kivo::AtomicFile> file_;
};

}  // namespace idexport
