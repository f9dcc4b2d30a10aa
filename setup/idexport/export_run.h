#pragma once
// The export of winbind's old ID mappings: the scan of the idmap database into three maps, the
// configure run's copy of the database, and the export files, staged while they are written
// and put in place together.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/idexport/export_progress.h"
#include "setup/idexport/home_dirs.h"
#include "setup/idexport/idmap_scan.h"
#include "support/libtdb.h"

class Run;
namespace kivo {
class LocalRpcSession;
class Path;
class User;
}  // namespace kivo

namespace idexport {

class ExportFile;
class ObjectLookups;

class ExportRun {
 public:
  explicit ExportRun(Run& context);
  ~ExportRun();
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;

  /// backup: the configure run's export, which also copies the database; else -E's.
  void genExportFiles(bool backup);
  /// The traversal's callback: one record into the maps (or the scan's batch).
  int genExportFilesCallback(kivo::traverse_control* control);
  static std::string extractID(const std::string& key);

  /// The scan's maps: ID text to SID text for users and groups, and SID text to "UID n" or
  /// "GID n" (the export reads it only for the Domain Users group).
  IdmapTable uidToSid;
  IdmapTable gidToSid;
  IdmapTable sidToId;

 private:
  Run& run;
  std::vector<boost::shared_ptr<ExportFile>> stagedExports_;
  /// While scanIdmapDatabase traverses, the batch that takes its records; records that come
  /// through the callback at any other time are stored into their maps at once.
  boost::shared_ptr<IdmapBatch> scanBatch_;
  /// The agent session of an export, from before the scan until the export files are written.
  std::unique_ptr<kivo::LocalRpcSession> exportSession_;
  /// The directories above candidate home directories, each listed once per user export.
  std::unique_ptr<HomeDirListings> homeDirListings_;
  /// Samba's home directory template split into its components, once per user export.
  std::unique_ptr<kivo::Path> homeTemplate_;
  /// The nobody group of the user export running, read from the settings at its first user.
  std::optional<unsigned> nobodyGid_;

  void genUIDExportFile();
  unsigned findPrimaryGroup(boost::shared_ptr<kivo::User> user);
  std::string expandSegment(std::string segment, const std::string& name);
  std::string findHomeDir(const std::string& name, unsigned uid);
  void genGIDExportFile();
  /// The progress of an export's lookups; a redrawn line when standard error is a terminal
  /// and -V is not given.
  ExportProgress exportProgress(const char* what, std::size_t total);
  /// An export file for path, written by the caller and put in place by genExportFiles.
  ExportFile& stageExportFile(const std::string& path);
  /// Reads the idmap database into the three maps; the traversal's result code.
  int scanIdmapDatabase(const std::string& databasePath, kivo::traverse_control& control);
  /// The configure run's copy of the database, made only when the scan read it whole.
  void copyIdmapDatabase(const std::string& databasePath, bool readWhole);
  /// Backs up a regular file at copyPath that is not a copy of the database as it is now;
  /// throws (code 178) when something other than a regular file is there.
  void makeRoomForCopyAt(const std::string& databasePath, const std::string& copyPath);
  void logScanResult(const std::string& databasePath, int records, int result);
  /// Throws (code 182) when failure cost the session its connection: every later lookup
  /// would fail the same way, and files missing those entries would be wrong.
  void stopExportIfAgentLost(const kivo::LocalRpcSession& session, const std::exception& failure);
  /// Opens the session for the lookups of an export, authenticated; throws (code 182) when the
  /// agent cannot be reached.
  void openExportSession();
  /// The export's session, opened before the scan (see openExportSession) or now.
  kivo::LocalRpcSession& exportSession();
  /// The lookups of an export of entries on the export's session, a window ahead.
  ObjectLookups lookupsOf(const IdmapTable& entries);
  // The members of a group as its export line can carry them; the others are warned about.
  std::vector<std::string> exportableMembers(kivo::LocalRpcSession& session, const std::string& group,
                                             const std::vector<std::string>& members);
};

}  // namespace idexport
