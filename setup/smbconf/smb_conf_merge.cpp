// The merge of the generated configuration into an existing smb.conf: the generated block
// replaces everything up to the end of the first [global] section, the administrator's later
// sections stay, and the test share ends the file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "setup/samba_setup.h"
#include "setup/smbconf/smb_conf_filter.h"
#include "support/exception.h"
#include "support/files.h"

void SambaSetup::modifySmbConf() {
  const std::string path = interop.sambaInfo.smbConfPath;
  const std::string mergedPath = path + "-ZENTHRA";

  // lstat, so that a link to a missing file counts as a file that cannot be read, not as absent.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      makeSmbConf();
      return;
    }
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: Cannot examine %s: %s", path.c_str(),
                std::strerror(errno));
  }

  // Read to its end before anything is changed: a partial read would lose the administrator's shares.
  std::string existing;
  bool found = false;
  try {
    found = kivo::readFileIfExists(path, existing);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }
  if (!found)
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s %s", path.c_str(),
                S_ISLNK(st.st_mode) ? "is a symbolic link to a missing file" : "disappeared while being read");

  if (!params->existing) {
    progress("Backing up existing SMB.CONF...");
    makeBackup(path, true, true);
  }

  smbconf::TextStream generatedBlock;
  writeConfigInfo(generatedBlock);
  smbconf::TextStream testShare;
  makeSambaTestShare(testShare);

  try {
    kivo::writeFileDurably(mergedPath, smbconf::mergedContent(existing, generatedBlock.text(), testShare.text()), 0644);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }

  if (params->existing) {
    progress("Using existing %s", path.c_str());
    return;
  }
  // One rename over the old file, so there is no moment without a configuration file.
  renameFile(mergedPath, path);
  progress("Using newly created %s", path.c_str());
}
