// Takes the winbind PAM module out of the system's PAM configuration.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_edit.h"
#include "setup/sysconf/pam_stack.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"
#include "support/file_system.h"
#include "support/system_error.h"

namespace {

// The same template for every file, so temporary files always lie in /etc.
const char* const TEMP_TEMPLATE = "/etc/pam.conf.temp.XXXXXX";
const char* const PAM_CONF_NAME = "pam.conf";

// Backups: tessary's, its predecessor's, and pam-auth-update's own copies of the files it
// replaced ("common-auth.pam-old"), which no stack includes and which are not backed up again.
bool isBackupName(const std::string& path) {
  const std::string pamAuthUpdateCopy = ".pam-old";
  const bool pamOld =
      path.size() > pamAuthUpdateCopy.size() &&
      path.compare(path.size() - pamAuthUpdateCopy.size(), pamAuthUpdateCopy.size(), pamAuthUpdateCopy) == 0;
  return pamOld || path.find(".pre_qrx") != std::string::npos || path.find(syspath::BACKUP_SUFFIX) != std::string::npos;
}

// Only a regular file is a PAM file to look into: a directory, a missing entry or a FIFO
// (whose read would block) is not one, as libpam would not read it as a service either.
bool isRegularFile(kivo::FileSystem& fs, const std::string& path) {
  try {
    return fs.lookUp(path, true).kind == kivo::PathInfo::REGULAR;
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

// The file's text when it is a regular file that can be read.
bool readPamFile(kivo::FileSystem& fs, const std::string& path, std::string& content) {
  if (!isRegularFile(fs, path)) return false;
  try {
    return fs.readFile(path, content, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

std::string nameInTree(const std::string& path) {
  if (path == syspath::PAM_CONF) return PAM_CONF_NAME;
  return path.substr(path.rfind('/') + 1);
}

bool hasPamDirectory(kivo::FileSystem& fs) {
  try {
    return fs.lookUp(syspath::PAM_DIRECTORY, true).kind != kivo::PathInfo::MISSING;
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

// What libpam reads services from: every entry of the PAM directory, or /etc/pam.conf when
// there is no directory. Throws NotFoundException when the directory cannot be listed.
std::vector<std::string> pamFiles(kivo::FileSystem& fs) {
  if (!hasPamDirectory(fs)) return {syspath::PAM_CONF};
  try {
    return fs.list(syspath::PAM_DIRECTORY);
  } catch (const kivo::KIVOException& failure) {
    kivo::throwNotFound("samba_setup", __LINE__, failure.rc(), "Cannot open directory %s", syspath::PAM_DIRECTORY);
  }
}

// Drops what the pointer holds when the operation that loaded it ends, on every way out.
template <typename Pointer>
class ResetOnExit {
 public:
  ResetOnExit(Pointer& pointer, bool active) : pointer_(pointer), active_(active) {}
  ~ResetOnExit() {
    if (active_) pointer_.reset();
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Pointer& pointer_;
  bool active_;
};

}  // namespace

struct SambaSetup::PamConfiguration {
  pamstack::Tree original;  // as it was before this run changed any PAM file
  pamstack::Tree current;   // with the files edited so far
};

void SambaSetup::loadPamConfiguration(const std::vector<std::string>& paths) {
  pamConfiguration_.reset(new PamConfiguration);
  pamstack::Tree& tree = pamConfiguration_->original;
  tree.pamConf = !hasPamDirectory(fs_);
  for (const std::string& path : paths) {
    std::string content;
    if (!isBackupName(path) && readPamFile(fs_, path, content))
      tree.files[nameInTree(path)] = pamstack::parse(linetest::splitLines(content), tree.pamConf);
  }
  pamConfiguration_->current = tree;
}

void SambaSetup::leavePamFileWithWinbind(const std::string& path, const char* why) {
  warn(kivo::Logger::WARNING, "Warning: %s is left as it was: %s.", path.c_str(), why);
  pamFilesLeftWithWinbind.push_back(path);
}

void SambaSetup::disableWinbindPAM() {
  removeLeftoverTemporaries(TEMP_TEMPLATE);
  // pam-auth-update rewrites the files it manages first; a check run leaves those files to it.
  const bool byPamAuthUpdate = hasPamDirectory(fs_) && disableWinbindProfile();
  const std::vector<std::string> managed = pamAuthUpdateFiles();
  // The whole listing is taken first: editing renames new files into the directory being listed.
  const std::vector<std::string> files = pamFiles(fs_);
  loadPamConfiguration(files);
  const ResetOnExit<boost::shared_ptr<PamConfiguration>> loaded(pamConfiguration_, true);
  for (const std::string& file : files) {
    const bool leftToPamAuthUpdate =
        byPamAuthUpdate && checking() && std::find(managed.begin(), managed.end(), file) != managed.end();
    if (!isBackupName(file) && !leftToPamAuthUpdate) processPAMFile(file);
  }
}

void SambaSetup::processPAMFile(const std::string& path) {
  progress("pam conf %s ", path.c_str());
  // Called on its own, the file is judged within the configuration as it is now.
  const bool standalone = !pamConfiguration_;
  if (standalone) {
    std::vector<std::string> files;
    try {
      files = pamFiles(fs_);
    } catch (const kivo::KIVOException&) {
    }
    loadPamConfiguration(files);
  }
  const ResetOnExit<boost::shared_ptr<PamConfiguration>> loaded(pamConfiguration_, standalone);

  std::string content;
  if (!readPamFile(fs_, path, content)) {
    // A regular file that cannot be read may hold a winbind rule that stays in force.
    if (isRegularFile(fs_, path))
      leavePamFileWithWinbind(path, "it cannot be read");
    else
      progress("%s OK", path.c_str());
    return;
  }
  const std::vector<std::string> lines = linetest::splitLines(content);
  const pamedit::Layout layout = path == syspath::PAM_CONF ? pamedit::Layout::PamConf : pamedit::Layout::ServiceFile;
  if (!pamedit::usesWinbind(lines, layout)) {
    progress("%s OK", path.c_str());
    return;
  }

  logger_->log(kivo::Logger::PROGRESS, "Contain pam_winbind");
  PamConfiguration& pam = *pamConfiguration_;
  const std::string name = nameInTree(path);
  pam.current.files[name] = pamstack::parse(lines, pam.current.pamConf);
  if (pam.original.files.count(name) == 0) pam.original.files[name] = pam.current.files[name];
  const pamedit::Result result = pamedit::disableWinbind(pam.original, pam.current, name, lines);
  if (result.kind != pamedit::Result::EDITED) {
    leavePamFileWithWinbind(path, "no edit takes pam_winbind out of it without changing who can log in");
    return;
  }
  writePamFile(path, lines, result);
  pam.current.files[name] = pamstack::parse(result.lines, pam.current.pamConf);
}

void SambaSetup::writePamFile(const std::string& path, const std::vector<std::string>& lines,
                              const pamedit::Result& result) {
  makeBackup(path, true, false);
  for (const std::string& line : lines) progress("Processing line %s", line.c_str());
  for (const std::string& note : result.notes) progress("In %s, %s.", path.c_str(), note.c_str());

  // The edited file keeps mode, owner, group and extended attributes: whoever could read it
  // still can, and nobody else.
  kivo::AtomicFile file(fs_, path, TEMP_TEMPLATE);
  try {
    file.write(linetest::joinLines(result.lines), 0644);
  } catch (const kivo::KIVOException&) {
    logger_->log(kivo::Logger::ERROR, "Modify %s operation failed.", path.c_str());
    return;
  }
  progress(" Replacing %s with edited version.", path.c_str());
  // Renaming over the file replaces it in one step: a login reads the old file or the new one.
  try {
    file.commit();
  } catch (const kivo::KIVOException& failure) {
    throw kivo::SystemException("samba_setup", __LINE__,
                                kivo::formatMessage("OS call failed: %s", std::strerror(failure.rc())).c_str(),
                                "kivo::SystemException", -1);
  }
}
