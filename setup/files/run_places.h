#pragma once
// What a configure run may change, named in its journal, and the scope the run that undoes a
// killed one keeps to: nothing a journal names outside it is touched.
#include <string>
#include <vector>

#include "support/run_journal.h"

class Run;

namespace files {

/// The places of this configure run beyond the fixed ones: smb.conf, the secrets database, the
/// idmap database's copy, the export files ("file:<path>"), and the command links
/// ("command:<path>").
std::vector<std::string> configureRunPlaces(Run& run);
/// What a configure run replaces by renaming over it, or makes where nothing is: the files it
/// edits and the names their backups and temporary files take, the command links and theirs.
/// Kept by the journal at once, before the first change (what is changed in place, such as the
/// secrets database and pam-auth-update's files, is kept by its step).
std::vector<std::string> filesToKeepAtOnce(Run& run, const std::vector<std::string>& places);
/// The fixed names a configure run writes for a moment beside those files (<file>.new,
/// smb.conf-ZENTHRA, <link>.tessary-new).
std::vector<std::string> temporariesOf(Run& run, const std::vector<std::string>& places);
/// The fixed places of a configure run (NSS, PAM, the agent's configuration, pam-auth-update's
/// state, the test share, tessary's own state) and those of places that pass as a configure
/// run's: a file and the names beside it made from its own (<name>.…, <name>-…).
kivo::RunJournal::Scope recoveryScope(const std::vector<std::string>& places);

}  // namespace files
