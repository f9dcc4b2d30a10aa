// Takes winbind out of the name-service switch.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/text_edits.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"

void SambaSetup::disableWinbindNSS() {
  const std::string path = syspath::NSSWITCH;
  progress("Removing Winbind settings (if any) from %s.", path.c_str());
  int err = 0;
  try {
    if (fs_.lookUp(path, true).kind == kivo::PathInfo::MISSING) err = ENOENT;
  } catch (const kivo::KIVOException& failure) {
    err = failure.rc();
  }
  if (err != 0) {
    progress("Attempt to remove Winbind settings from %s failed.", path.c_str());
    progress("Reason: %s", std::strerror(err));
    return;
  }
  std::string content;
  bool changed = false;
  std::string edited;
  try {
    if (!fs_.readFile(path, content, kivo::TEXT_FILE_LIMIT)) throw std::runtime_error(std::strerror(ENOENT));
    edited = linetest::joinLines(sysedit::removeWinbind(linetest::splitLines(content), changed));
  } catch (const std::exception& e) {
    THROW_SETUP(rc::NSS_UPDATE_FAILED, "Remove Winbind settings from %s failed: %s", path.c_str(), e.what());
  }
  if (!changed) {
    // A file this run leaves as it is gets no backup: a later restore would undo the
    // administrator's own edits.
    kivo::removeLeftover(fs_, path + ".new");
    progress("No Winbind settings found in %s.", path.c_str());
    return;
  }
  makeBackup(path, true, false);
  kivo::AtomicFile file(fs_, path, path + ".new");
  try {
    file.write(edited, 0644);
  } catch (const std::exception& e) {
    THROW_SETUP(rc::NSS_UPDATE_FAILED, "Remove Winbind settings from %s failed: %s", path.c_str(), e.what());
  }
  // Renamed over the old file in one step: there is no moment without a name-service switch.
  commitFile(file, path);
  progress("Removed Winbind settings from %s.", path.c_str());
}
