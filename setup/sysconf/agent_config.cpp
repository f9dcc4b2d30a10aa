// Records the Samba base path of the run in the agent's configuration file.
#include <cerrno>
#include <cstring>

#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/sysconf_steps.h"
#include "setup/sysconf/text_edits.h"
#include "support/atomic_file.h"
#include "support/props.h"

void hostconfig::updateZenthraConf(Run& run) {
  const std::string path = kivo::AGENT_CONFIG_PATH;

  std::string content;
  bool present = false;
  try {
    present = run.fs.readFile(path, content, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::AGENT_CONFIG_UPDATE_FAILED, "Update Zenthra configuration file %s failed: %s", path.c_str(),
                e.what());
  }
  // Without a file there is nothing to replace: the same failure as deleting a missing file.
  if (!present) THROW_SETUP(rc::DELETE_FAILED, "Delete file %s failed: %s", path.c_str(), kivo::reasonOf(ENOENT));

  const std::vector<std::string> lines =
      sysedit::recordSambaBasePath(linetest::splitLines(content), run.params.basePath);
  if (linetest::joinLines(lines) == content) {
    // Recorded already: nothing to write, and no backup of a file this run leaves as it is.
    run.progress("Samba Base Path = %s", run.params.basePath.c_str());
    return;
  }
  // A link stays: the file it leads to is edited.
  const std::string target = files::editTarget(run, path);
  files::makeBackup(run, path, true, false);
  kivo::AtomicFile file(run.fs, target, target + ".new");
  try {
    file.write(linetest::joinLines(lines), 0644);
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::AGENT_CONFIG_UPDATE_FAILED, "Update Zenthra configuration file %s failed: %s", path.c_str(),
                e.what());
  }
  // Renamed over the old file in one step, so the agent never finds its configuration missing.
  files::commitFile(file, target);
  run.progress("Updated Zenthra Configuration File...");
  run.progress("Samba Base Path = %s", run.params.basePath.c_str());
}
