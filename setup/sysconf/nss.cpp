// Takes winbind out of the name-service switch.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/sysconf_steps.h"
#include "setup/sysconf/text_edits.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"

void hostconfig::disableWinbindNSS(Run& run) {
  const std::string path = syspath::NSSWITCH;
  run.progress("Removing Winbind settings (if any) from %s.", path.c_str());
  int err = 0;
  try {
    if (run.fs.lookUp(path, true).kind == kivo::PathInfo::MISSING) err = ENOENT;
  } catch (const kivo::KIVOException& failure) {
    err = failure.rc();
  }
  if (err != 0) {
    run.progress("Attempt to remove Winbind settings from %s failed.", path.c_str());
    run.progress("Reason: %s", kivo::reasonOf(err));
    return;
  }
  std::string content;
  bool changed = false;
  std::string edited;
  try {
    if (!run.fs.readFile(path, content, kivo::TEXT_FILE_LIMIT)) throw std::runtime_error(kivo::reasonOf(ENOENT));
    edited = linetest::joinLines(sysedit::removeWinbind(linetest::splitLines(content), changed));
  } catch (const std::exception& e) {
    THROW_SETUP(rc::NSS_UPDATE_FAILED, "Remove Winbind settings from %s failed: %s", path.c_str(), e.what());
  }
  if (!changed) {
    // A file this run leaves as it is gets no backup: a later restore would undo the
    // administrator's own edits.
    kivo::removeLeftover(run.fs, path + ".new");
    run.progress("No Winbind settings found in %s.", path.c_str());
    return;
  }
  // A link (into /etc/authselect, say) stays: the file it leads to is edited.
  const std::string target = files::editTarget(run, path);
  files::makeBackup(run, path, true, false);
  kivo::AtomicFile file(run.fs, target, target + ".new");
  try {
    file.write(edited, 0644);
  } catch (const std::exception& e) {
    THROW_SETUP(rc::NSS_UPDATE_FAILED, "Remove Winbind settings from %s failed: %s", path.c_str(), e.what());
  }
  // Renamed over the old file in one step: there is no moment without a name-service switch.
  files::commitFile(file, target);
  run.progress("Removed Winbind settings from %s.", path.c_str());
}
