#pragma once
// Backups, restore and the small file operations every edit uses, all through the run's file
// system. A failure becomes the step's result code with the path and the reason.
#include <string>

class Run;
namespace kivo {
class AtomicFile;
}  // namespace kivo

namespace files {

/// The time stamp of time-stamped copies: "YYYY-MM-DD-HH-MM", local time.
std::string timeString();
/// Throws (code 9) unless the real user is root.
void checkRootUser();

/// Backs up path as path.pre_tessary (or path-<time stamp>), moved aside or copied; only the
/// first backup is ever made. Throws (code 178) when it cannot be made.
void makeBackup(Run& run, const std::string& path, bool copy, bool timestamped);
/// Whether path has a backup made by tessary.
bool hasBackup(Run& run, const std::string& path);
/// The file a write of path reaches: path itself, or, when path is a symbolic link, the regular
/// file it leads to once every directory and link on the way passes the trust rules of root's
/// writes (the link stays). Throws (code 184) naming the link and why when it does not.
std::string linkTarget(Run& run, const std::string& path);
/// linkTarget for an edit: a target other than path joins the places of the run's journal, and
/// the run says where the edit goes.
std::string editTarget(Run& run, const std::string& path);
/// True when the backup was put back.
bool restoreBackup(Run& run, const std::string& path);
/// restoreBackup for a configuration file an edit may have reached through its link: when path
/// is a link and its backup a copy, the copy goes into the file the link leads to.
bool restoreEditedFile(Run& run, const std::string& path);
/// smb.conf from its backup, or from the earliest time-stamped copy of a merge.
bool restoreSmbConf(Run& run);
std::string earliestTimeStampedCopy(Run& run, const std::string& path);

/// A complete copy with the source's owner, mode and attributes, renamed into place.
void copyFile(Run& run, const std::string& source, const std::string& destination);
/// Puts an atomic replacement in place; a failure is a failed rename (code 174).
void commitFile(kivo::AtomicFile& file, const std::string& path);
void renameFile(Run& run, const std::string& from, const std::string& to);
void deleteFile(Run& run, const std::string& path);
/// Removes a file of the run's own that is no longer wanted; a leftover is the next run's.
void removeQuietly(Run& run, const std::string& path);
/// The directories above filePath that are missing, mode 0755.
void makeDirPath(Run& run, const std::string& filePath);
/// In a root run, removes the files that a killed run left from a temporary-file template.
void removeLeftoverTemporaries(Run& run, const std::string& templ);

}  // namespace files
