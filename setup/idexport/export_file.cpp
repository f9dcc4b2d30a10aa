#include "setup/idexport/export_file.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "setup/samba_setup.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/files.h"

namespace idexport {

ExportFile::ExportFile(SambaSetup& setup, std::string path) : setup_(setup), path_(std::move(path)) {
  try {
    setup_.makeDirPath(path_);
  } catch (const std::exception& failure) {
    fail(failure.what());
  }
  std::string name = setup_.temporaryTemplateFor(path_);
  try {
    kivo::createTemporaryFile(name, EXPORT_FILE_MODE);
  } catch (const std::exception& failure) {
    fail(failure.what());
  }
  temporary_ = name;
}

ExportFile::~ExportFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void ExportFile::write(const std::string& content) {
  try {
    kivo::writeFileDurably(temporary_, content, EXPORT_FILE_MODE);
  } catch (const std::exception& failure) {
    fail(failure.what());
  }
}

void ExportFile::commit() {
  kivo::FileSystem& fs = kivo::systemFileSystem();
  try {
    fs.rename(temporary_, path_);
  } catch (const kivo::KIVOException& failure) {
    fail(kivo::formatMessage("Rename '%s' to '%s' failed: %s", temporary_.c_str(), path_.c_str(),
                             std::strerror(failure.rc()))
             .c_str());
  }
  fs.syncDirectoryOf(path_);
  temporary_.clear();
}

void ExportFile::fail(const char* reason) const {
  THROW_SETUP(rc::EXPORT_FILE_FAILED, "Cannot write export file %s: %s", path_.c_str(), reason);
}

}  // namespace idexport
