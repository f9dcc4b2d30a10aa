#pragma once
// The report of a --check run.
#include <vector>

#include "support/recording_file_system.h"

class Run;

namespace preview {

/// After a --check run of the configure steps on a recording file system: prints what a
/// configure run would change (with -V, each file's diff) and what it would do besides; true
/// when anything is pending.
bool reportPendingChanges(Run& run, const std::vector<kivo::RecordingFileSystem::Change>& changes);

}  // namespace preview
