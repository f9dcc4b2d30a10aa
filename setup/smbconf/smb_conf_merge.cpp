// The merge of the generated configuration into an existing smb.conf: the generated block
// replaces the administrator's global settings where both set a parameter, the others and the
// administrator's sections stay, and the test share ends the file.
#include <cerrno>
#include <cstring>

#include "setup/samba_setup.h"
#include "setup/smbconf/smb_conf_filter.h"
#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/host.h"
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
  const kivo::SmbConfVariables variables = interop.sambaInfo.variables(kivo::PreW2KHostName());
  const smbconf::Merged content = smbconf::merge(existing, generatedBlock.text(), testShare.text(), &variables);
  kivo::AtomicFile merged(fs_, path, mergedPath);
  try {
    merged.write(content.content, 0644);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }
  merged.keep();
  reportKeptGlobals(content.keptGlobals);

  if (params->existing) {
    progress("Using existing %s", path.c_str());
    return;
  }
  // One rename over the old file, so there is no moment without a configuration file.
  renameFile(mergedPath, path);
  progress("Using newly created %s", path.c_str());
}

void SambaSetup::reportKeptGlobals(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  progress("Kept the global settings of the existing SMB.CONF that the generated ones leave as they were: %s",
           list.c_str());
}
