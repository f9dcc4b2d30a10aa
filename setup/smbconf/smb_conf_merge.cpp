// The merge of the generated configuration into an existing smb.conf: the generated block
// replaces the administrator's global settings where both set a parameter, the others and the
// administrator's sections stay, and the test share ends the file.
#include <cerrno>
#include <cstring>

#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/smb_conf_filter.h"
#include "setup/smbconf/smb_conf_steps.h"
#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/host.h"
#include "support/logger.h"
#include "support/smb_conf_reader.h"
#include "support/trusted_path.h"

namespace {

std::string listed(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
  return list;
}

// Names the administrator's global parameters that a merge kept, those the generated block
// leaves and those whose stricter values stand in it, and warns of each value it replaced
// although it meant something else.
void reportGlobals(Run& run, const smbconf::Merged& merged) {
  const std::string left = listed(merged.keptGlobals);
  const std::string stricter = listed(merged.keptStricter);
  if (!left.empty() && !stricter.empty())
    run.progress(
        "Kept the global settings of the existing SMB.CONF that the generated ones leave as they were: %s; and those "
        "stricter than the generated ones: %s",
        left.c_str(), stricter.c_str());
  else if (!left.empty())
    run.progress("Kept the global settings of the existing SMB.CONF that the generated ones leave as they were: %s",
                 left.c_str());
  else if (!stricter.empty())
    run.progress("Kept the global settings of the existing SMB.CONF that are stricter than the generated ones: %s",
                 stricter.c_str());
  for (const smbconf::Replacement& replaced : merged.replaced)
    run.warn(kivo::Logger::WARNING,
             "Warning: the existing SMB.CONF's %s = %s is replaced by %s = %s, which the interop needs.",
             replaced.name.c_str(), replaced.was.c_str(), replaced.name.c_str(), replaced.now.c_str());
}

// Reads a file that smb.conf includes, as Samba does, when nobody but root could have put it
// there (what it says decides what the merged file keeps); any other file is read as missing.
kivo::IncludeReader trustedIncludes(Run& run) {
  return [&run](const std::string& name, std::string& text, std::size_t limit) {
    std::string untrusted;
    return kivo::readRootsFile(run.fs, name, text, limit, untrusted);
  };
}

}  // namespace

void smbconf::modifySmbConf(Run& run) {
  const std::string path = run.host.interop.sambaInfo.smbConfPath;
  const std::string mergedPath = path + "-ZENTHRA";

  // lstat, so that a link to a missing file counts as a file that cannot be read, not as absent.
  kivo::PathInfo info;
  try {
    info = run.fs.lookUp(path, false);
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::SMB_CONF_MERGE_FAILED, failure, "Modify existing SMB.CONF failed: Cannot examine %s",
                      path.c_str());
  }
  if (info.kind == kivo::PathInfo::MISSING) {
    smbconf::makeSmbConf(run);
    return;
  }

  // Read to its end before anything is changed: a partial read would lose the administrator's shares.
  std::string existing;
  bool found = false;
  try {
    found = run.fs.readFile(path, existing, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }
  if (!found)
    THROW_SETUP(
        rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s %s", path.c_str(),
        info.kind == kivo::PathInfo::SYMLINK ? "is a symbolic link to a missing file" : "disappeared while being read");

  const std::string generatedBlock = smbconf::generatedGlobals(run.host);
  const std::string testShare = smbconf::prepareTestShare(run);
  const kivo::SmbConfVariables variables = run.host.interop.sambaInfo.variables(kivo::PreW2KHostName());
  const smbconf::Merged content = smbconf::merge(existing, generatedBlock, testShare, &variables, trustedIncludes(run));
  // A file that is already what the merge makes of it stays as it is, with no new copy.
  if (!run.params.existing && content.content == existing) {
    reportGlobals(run, content);
    run.progress("%s is up to date.", path.c_str());
    return;
  }
  // A link (into a configuration-management tree, say) stays: the file it leads to is edited.
  const std::string target = run.params.existing ? path : files::editTarget(run, path);
  const std::string mergedTarget = run.params.existing ? mergedPath : target + "-ZENTHRA";
  if (!run.params.existing) {
    run.progress("Backing up existing SMB.CONF...");
    files::makeBackup(run, path, true, true);
  }

  // The merged file is complete and flushed under its own name before anything is renamed;
  // with -e it stays there for the administrator to put in place.
  kivo::AtomicFile merged(run.fs, target, mergedTarget);
  merged.rewriteAlways();
  try {
    merged.write(content.content, 0644);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "Modify existing SMB.CONF failed: %s", failure.what());
  }
  merged.keep();
  reportGlobals(run, content);

  if (run.params.existing) {
    run.progress("Using existing %s", path.c_str());
    return;
  }
  // One rename over the old file, so there is no moment without a configuration file. A merged
  // file that cannot take its place stays beside it, complete, for the administrator.
  files::renameFile(run, mergedTarget, target);
  run.progress("Using newly created %s", path.c_str());
}
