#include "support/atomic_file.h"

#include <cerrno>
#include <utility>

#include "support/exception.h"

namespace kivo {

AtomicFile::AtomicFile(FileSystem& fs, std::string path, std::string temporaryName)
    : fs_(fs), path_(std::move(path)), temporary_(std::move(temporaryName)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (!pending_) return;
  pending_ = false;
  try {
    fs_.unlink(temporary_);
  } catch (...) {
    // Nothing more to do: a leftover is removed by the next run.
  }
}

void AtomicFile::write(const std::string& content, mode_t mode) {
  const PathInfo old = fs_.lookUp(path_, true);
  const int file = fs_.createFile(temporary_, old.kind == PathInfo::REGULAR ? 0600 : mode);
  pending_ = true;
  bool open = true;
  try {
    if (old.kind == PathInfo::REGULAR) {
      fs_.copyAttributes(path_, file, temporary_);
      fs_.setOwnerAndMode(file, old.uid, old.gid, old.mode, temporary_);
    }
    fs_.writeAll(file, content, temporary_);
    fs_.sync(file, temporary_);
    open = false;
    fs_.close(file, temporary_);
  } catch (...) {
    if (open) {
      try {
        fs_.close(file, temporary_);
      } catch (...) {
      }
    }
    discard();
    throw;
  }
}

void AtomicFile::commit() {
  try {
    fs_.rename(temporary_, path_);
  } catch (...) {
    discard();
    throw;
  }
  pending_ = false;
  fs_.syncDirectoryOf(path_);
}

bool AtomicFile::commitIfAbsent() {
  try {
    fs_.link(temporary_, path_);
  } catch (const KIVOException& failure) {
    discard();
    if (failure.rc() == EEXIST) return false;
    throw;
  }
  fs_.syncDirectoryOf(path_);
  discard();
  return true;
}

}  // namespace kivo
