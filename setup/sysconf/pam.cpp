// Takes the winbind PAM module out of the system's PAM configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_edit.h"
#include "setup/system_paths.h"
#include "support/files.h"
#include "support/path.h"
#include "support/system_error.h"

namespace {

// The same template for every file, so temporary files always lie in /etc.
const char* const TEMP_TEMPLATE = "/etc/pam.conf.temp.XXXXXX";

bool isBackupName(const std::string& path) {
  return path.find(".pre_qrx") != std::string::npos || path.find(syspath::BACKUP_SUFFIX) != std::string::npos;
}

// Only a regular file that this process may read is a PAM file to look into; anything else
// (a directory, a missing file, a FIFO that would block the read) counts as one that cannot be
// opened.
bool canOpenAsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

void SambaSetup::disableWinbindPAM() {
  removeLeftoverTemporaries(TEMP_TEMPLATE);
  struct stat st {};
  if (::stat(syspath::PAM_DIRECTORY, &st) != 0) {
    processPAMFile(syspath::PAM_CONF);
    return;
  }
  // The whole listing is taken first: editing renames new files into the directory being listed.
  std::vector<std::string> entries;
  try {
    entries = kivo::listDirectory(syspath::PAM_DIRECTORY);
  } catch (const kivo::KIVOException& failure) {
    kivo::throwNotFound("samba_setup", __LINE__, failure.rc(), "Cannot open directory %s", syspath::PAM_DIRECTORY);
  }
  for (const std::string& entry : entries)
    if (!isBackupName(entry)) processPAMFile(entry);
}

void SambaSetup::processPAMFile(const std::string& path) {
  progress("pam conf %s ", path.c_str());

  std::string content;
  mode_t perms = 0;
  bool opened = canOpenAsFile(path);
  try {
    if (opened) {
      perms = kivo::GetPerms(path);
      opened = kivo::readFileIfExists(path, content);
    }
  } catch (const kivo::KIVOException&) {
    logger_->log(kivo::Logger::ERROR, "Modify %s operation failed.", path.c_str());
    return;
  }
  const std::vector<std::string> lines = linetest::splitLines(content);
  if (!opened || !pamedit::usesWinbind(lines)) {
    progress("%s OK", path.c_str());
    return;
  }

  logger_->log(kivo::Logger::PROGRESS, "Contain pam_winbind");
  makeBackup(path, true, false);
  for (const std::string& line : lines) progress("Processing line %s", line.c_str());
  bool changed = false;
  const pamedit::Layout layout = path == syspath::PAM_CONF ? pamedit::Layout::PamConf : pamedit::Layout::ServiceFile;
  const std::string edited = linetest::joinLines(pamedit::disableWinbind(lines, layout, changed));

  std::string temp;
  try {
    temp = kivo::writeTemporaryFile(TEMP_TEMPLATE, edited, perms);
  } catch (const kivo::KIVOException&) {
    logger_->log(kivo::Logger::ERROR, "Modify %s operation failed.", path.c_str());
    return;
  }
  progress(" Replacing %s with edited version.", path.c_str());
  // Renaming over the file replaces it in one step: a login reads the old file or the new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw kivo::SystemException("samba_setup", __LINE__,
                                kivo::formatMessage("OS call failed: %s", std::strerror(err)).c_str(),
                                "kivo::SystemException", -1);
  }
  kivo::syncDirectoryOf(path);
}
