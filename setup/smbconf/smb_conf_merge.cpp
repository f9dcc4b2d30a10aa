// The merge of the generated configuration into an existing smb.conf: the generated block
// replaces everything up to the end of the first [global] section, the administrator's later
// sections stay, and the test share ends the file.
#include <cerrno>
#include <cstring>

#include "setup/samba_setup.h"
#include "setup/smbconf/smb_conf_filter.h"
#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/smb_conf_reader.h"

void SambaSetup::modifySmbConf() {
  const std::string path = interop.sambaInfo.smbConfPath;
  const std::string mergedPath = path + "-ZENTHRA";

  // lstat, so that a link to a missing file counts as a file that cannot be read, not as absent.
  kivo::PathInfo info;
  try {
    info = fs_.lookUp(path, false);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: Cannot examine %s: %s", path.c_str(),
                std::strerror(failure.rc()));
  }
  if (info.kind == kivo::PathInfo::MISSING) {
    makeSmbConf();
    return;
  }

  // Read to its end before anything is changed: a partial read would lose the administrator's shares.
  std::string existing;
  bool found = false;
  try {
    found = fs_.readFile(path, existing, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }
  if (!found)
    THROW_SETUP(
        rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s %s", path.c_str(),
        info.kind == kivo::PathInfo::SYMLINK ? "is a symbolic link to a missing file" : "disappeared while being read");

  if (!params->existing) {
    progress("Backing up existing SMB.CONF...");
    makeBackup(path, true, true);
  }

  smbconf::TextStream generatedBlock;
  writeConfigInfo(generatedBlock);
  smbconf::TextStream testShare;
  makeSambaTestShare(testShare);

  // The merged file is complete and flushed under its own name before anything is renamed;
  // with -e it stays there for the administrator to put in place.
  kivo::AtomicFile merged(fs_, path, mergedPath);
  try {
    merged.write(smbconf::mergedContent(existing, generatedBlock.text(), testShare.text()), 0644);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }
  merged.keep();
  warnOfDroppedIncludes(existing);

  if (params->existing) {
    progress("Using existing %s", path.c_str());
    return;
  }
  // One rename over the old file, so there is no moment without a configuration file.
  renameFile(mergedPath, path);
  progress("Using newly created %s", path.c_str());
}

void SambaSetup::warnOfDroppedIncludes(const std::string& existing) {
  // The generated global section replaces the administrator's, includes and all: what an
  // included file set, shares included, is no longer read.
  for (const std::string& included : kivo::readSmbConfSection(existing, "global").includes)
    warn(kivo::Logger::WARNING, "Warning: the merged smb.conf no longer includes %s from its global section.",
         included.c_str());
}
