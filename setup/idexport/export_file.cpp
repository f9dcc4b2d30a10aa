#include "setup/idexport/export_file.h"

#include <cstring>
#include <exception>

#include "setup/setup_exceptions.h"
#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/file_system.h"

namespace idexport {

ExportFile::ExportFile(kivo::FileSystem& fs, std::string path) : path_(std::move(path)) {
  kivo::PathInfo::Kind kind = kivo::PathInfo::MISSING;
  try {
    kind = fs.lookUp(path_, true).kind;
  } catch (const kivo::KIVOException& failure) {
    fail(failure.what());
  }
  // A device node, FIFO or directory at the name is not an earlier export to replace.
  if (kind != kivo::PathInfo::MISSING && kind != kivo::PathInfo::REGULAR) fail("it exists and is not a regular file");
  try {
    kivo::makeParentDirectories(fs, path_, 0755);
    file_ = std::make_unique<kivo::AtomicFile>(fs, path_);
    file_->reserve();
  } catch (const kivo::KIVOException& failure) {
    fail(failure.what());
  }
}

ExportFile::~ExportFile() = default;

void ExportFile::write(const std::string& content) {
  try {
    file_->write(content, EXPORT_FILE_MODE);
  } catch (const kivo::KIVOException& failure) {
    fail(failure.what());
  }
}

void ExportFile::commit() {
  try {
    file_->commit();
  } catch (const kivo::KIVOException& failure) {
    fail(kivo::formatMessage("Rename '%s' to '%s' failed: %s", file_->temporaryName().c_str(), path_.c_str(),
                             kivo::reasonOf(failure))
             .c_str());
  }
}

void ExportFile::fail(const char* reason) const {
  THROW_SETUP(rc::EXPORT_FILE_FAILED, "Cannot write export file %s: %s", path_.c_str(), reason);
}

}  // namespace idexport
