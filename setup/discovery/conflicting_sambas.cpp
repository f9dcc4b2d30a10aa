// Looks for Samba server installations other than the supported one.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/system_paths.h"
#include "support/file_system.h"

namespace {

constexpr std::size_t LINK_READ_LIMIT = 256;

}  // namespace

void discovery::findConflictingSambas(Run& run) {
  if (run.params.force) return;
  run.progress("Looking for conflicting Samba installations...");
  const std::string expectedTarget = run.params.basePath + "/sbin/smbd";
  // Only where each daemon is, and whether it is a link, matters here: no other installation's
  // smbd is run, and interop.sambaInfo keeps describing the supported one.
  std::vector<std::string> conflicts;
  std::set<std::pair<dev_t, ino_t>> seen;  // on a merged-/usr host /sbin/smbd is /usr/sbin/smbd
  for (const char* candidate : syspath::SAMBA_PREFIXES) {
    if (run.params.basePath == candidate) continue;
    const std::string daemon = (std::string(candidate) == "/" ? "" : std::string(candidate)) + "/sbin/smbd";
    const int found = kivo::SambaInterop::smbdKind(candidate);
    if (found == 0) continue;
    kivo::PathInfo info;
    try {
      info = run.fs.lookUp(daemon, false);
    } catch (const kivo::KIVOException&) {
      continue;
    }
    if (info.kind == kivo::PathInfo::MISSING || !seen.insert({info.device, info.inode}).second) continue;
    if (found == 1) {
      run.progress("Found: %s (symbolic link)", daemon.c_str());
      std::string text;
      try {
        text = run.fs.readLink(daemon).substr(0, LINK_READ_LIMIT);
      } catch (const kivo::KIVOException& failure) {
        run.progress("Read symbol link failed: %s", kivo::reasonOf(failure));
        continue;
      }
      run.progress("Symlink Target: %s", text.c_str());
      if (text != expectedTarget) conflicts.push_back(daemon);
    } else {
      run.progress("Found: %s", daemon.c_str());
      conflicts.push_back(daemon);
    }
  }
  if (conflicts.empty()) return;
  run.progress("Warning: potentially conflicting Samba installations were found.");
  run.progress("To avoid confusion we strongly advise removing them.");
  std::string where;
  for (const std::string& daemon : conflicts) where += (where.empty() ? "" : ", ") + daemon;
  // Where they are is part of the failure, so that a run without -V says it too.
  THROW_SETUP(rc::CONFLICTING_SAMBA, "Conflicting Samba Installation(s) found: %s", where.c_str());
}
