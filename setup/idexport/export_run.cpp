// The export run: the scan of the idmap database, the configure run's copy of it, and the
// export files, staged while they are written and put in place together.
#include "setup/idexport/export_run.h"

#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "setup/files/file_steps.h"
#include "setup/idexport/export_file.h"
#include "setup/idexport/object_lookups.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/system_paths.h"
#include "support/agent.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/libtdb.h"
#include "support/path.h"

namespace {}  // namespace

idexport::ExportRun::ExportRun(Run& context) : run(context) {}
idexport::ExportRun::~ExportRun() = default;

idexport::ExportProgress idexport::ExportRun::exportProgress(const char* what, std::size_t total) {
  return ExportProgress(run.logger(), what, total, !run.params.verbose && ::isatty(STDERR_FILENO) == 1);
}

void idexport::ExportRun::genExportFiles(bool backup) {
  std::string databasePath = run.host.interop.sambaInfo.idmapDir + "/" + syspath::IDMAP_DATABASE;
  // In a configure run -t names where the copy goes; for -E, the database to read.
  if (!backup && !run.params.tdbFile.empty()) databasePath = run.params.tdbFile;

  // A FIFO or a device in the database's place would hold the scan up or feed it without end.
  kivo::PathInfo::Kind kind = kivo::PathInfo::MISSING;
  try {
    kind = run.fs.lookUp(databasePath, true).kind;
  } catch (const kivo::KIVOException&) {
    // The scan's open reports it.
  }
  if (kind == kivo::PathInfo::OTHER)
    THROW_SETUP(rc::IDMAP_UNREADABLE, "Cannot read the idmap database %s: it is not a regular file",
                databasePath.c_str());

  // An agent that cannot be reached fails the export at once, not after a scan of the whole
  // database. A host without a database has nothing to export and needs no agent.
  const bool exporting = !run.params.uidFile.empty() || !run.params.gidFile.empty();
  if (exporting && kind != kivo::PathInfo::MISSING) openExportSession();

  kivo::traverse_control control{};
  int result = 0;
  try {
    result = scanIdmapDatabase(databasePath, control);
  } catch (...) {
    exportSession_.reset();
    throw;
  }
  if (backup) copyIdmapDatabase(databasePath, result == 0);
  if (result != 0) {
    exportSession_.reset();
    logScanResult(databasePath, control.count, result);
    // A host that never ran winbind has no database, and nothing to export. One that exists
    // but cannot be read is a failure: the old mappings would be lost without a word.
    const int openError = run.fs.openForReadingError(databasePath);
    if (openError == ENOENT) return;
    THROW_SETUP(rc::IDMAP_UNREADABLE, "Cannot read the idmap database %s: %s (rc=%d)", databasePath.c_str(),
                openError != 0 ? kivo::reasonOf(openError) : "it is damaged or not a tdb database", result);
  }

  try {
    if (!uidToSid.empty() && !run.params.uidFile.empty()) genUIDExportFile();
    if (!gidToSid.empty() && !run.params.gidFile.empty()) genGIDExportFile();
    for (const auto& file : stagedExports_) file->commit();
  } catch (...) {
    exportSession_.reset();
    stagedExports_.clear();  // removes what was not put in place
    throw;
  }
  exportSession_.reset();
  stagedExports_.clear();
  logScanResult(databasePath, control.count, result);
}

void idexport::ExportRun::copyIdmapDatabase(const std::string& databasePath, bool readWhole) {
  // Only a database that was read whole is copied, and copyFile renames a complete copy into
  // place: a damaged or unreadable database never replaces the previous run's good copy.
  // A host that never ran winbind has no database: nothing to copy, and nothing failed.
  if (!readWhole && run.fs.openForReadingError(databasePath) == ENOENT) return;
  try {
    std::string copyPath = databasePath + syspath::BACKUP_SUFFIX;
    if (!run.params.tdbFile.empty()) {
      files::makeDirPath(run, run.params.tdbFile);
      copyPath = run.params.tdbFile;
      makeRoomForCopyAt(databasePath, copyPath);
    }
    if (!readWhole)
      THROW_SETUP(rc::BACKUP_FAILED, "Backup of %s to %s failed: it cannot be read as a database", databasePath.c_str(),
                  copyPath.c_str());
    files::copyFile(run, databasePath, copyPath);
  } catch (const std::exception& failure) {
    run.progress("Backup winbindd_idmap.tdb failed.");
    run.logger()->log(kivo::Logger::PROGRESS, "SambaSetup::genExportFiles: %s", failure.what());
  }
}

void idexport::ExportRun::makeRoomForCopyAt(const std::string& databasePath, const std::string& copyPath) {
  // The place named with -t may hold a file of its own, or a copy of the database as it was: a
  // regular file that differs is backed up as every file tessary changes, then replaced, so the
  // copy follows the database. Anything else there is not replaced.
  const kivo::PathInfo::Kind kind = run.fs.lookUp(copyPath, false).kind;
  if (kind == kivo::PathInfo::MISSING) return;
  if (kind != kivo::PathInfo::REGULAR)
    THROW_SETUP(rc::BACKUP_FAILED,
                "Backup of %s to %s failed: %s is not a regular file; name another place with -t or remove it",
                databasePath.c_str(), copyPath.c_str(), copyPath.c_str());
  std::string database;
  std::string existing;
  if (run.fs.readFile(databasePath, database, SIZE_MAX) && run.fs.readFile(copyPath, existing, SIZE_MAX) &&
      existing == database)
    return;
  files::makeBackup(run, copyPath, true, false);
}

idexport::ExportFile& idexport::ExportRun::stageExportFile(const std::string& path) {
  stagedExports_.push_back(boost::make_shared<idexport::ExportFile>(run.fs, path));
  return *stagedExports_.back();
}

void idexport::ExportRun::openExportSession() {
  // The agent answered when the run began: one that cannot be reached now went away.
  try {
    auto session = std::make_unique<kivo::LocalRpcSession>(kivo::AGENT_ENDPOINT, false, false);
    session->authenticateProcess();
    exportSession_ = std::move(session);
  } catch (const kivo::KIVOException& failure) {
    THROW_SETUP(rc::EXPORT_AGENT_LOST, "ID export stopped, no export file was changed: %s", failure.what());
  }
}

kivo::LocalRpcSession& idexport::ExportRun::exportSession() {
  if (!exportSession_) openExportSession();
  return *exportSession_;
}

void idexport::ExportRun::stopExportIfAgentLost(const kivo::LocalRpcSession& session, const std::exception& failure) {
  if (session.connected()) return;
  THROW_SETUP(rc::EXPORT_AGENT_LOST, "ID export stopped, no export file was changed: %s", failure.what());
}
