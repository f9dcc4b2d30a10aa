// Takes winbind out of the name-service switch.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/text_edits.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"
#include "support/files.h"

void SambaSetup::disableWinbindNSS() {
  const std::string path = syspath::NSSWITCH;
  progress("Removing Winbind settings (if any) from %s.", path.c_str());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    progress("Attempt to remove Winbind settings from %s failed.", path.c_str());
    progress("Reason: %s", std::strerror(err));
    return;
  }
  makeBackup(path, true, false);

  std::string content;
  bool changed = false;
  kivo::AtomicFile file(kivo::systemFileSystem(), path, path + ".new");
  try {
    if (!kivo::readFileIfExists(path, content)) throw std::runtime_error(std::strerror(ENOENT));
    const std::string edited = linetest::joinLines(sysedit::removeWinbind(linetest::splitLines(content), changed));
    if (changed) file.write(edited, 0644);
  } catch (const std::exception& e) {
    THROW_SETUP(rc::NSS_UPDATE_FAILED, "Remove Winbind settings from %s failed: %s", path.c_str(), e.what());
  }
  if (!changed) {
    progress("No Winbind settings found in %s.", path.c_str());
    return;
  }
  // Renamed over the old file in one step: there is no moment without a name-service switch.
  commitFile(file, path);
  progress("Removed Winbind settings from %s.", path.c_str());
}
