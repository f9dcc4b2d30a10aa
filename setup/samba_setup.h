#pragma once
// The one object of a run: the shared state of the operations and the operations themselves.
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup/idexport/export_progress.h"
#include "setup/idexport/idmap_scan.h"
#include "setup/setup_exceptions.h"
#include "setup/setup_params.h"
#include "setup/sysconf/pam_edit.h"
#include "support/dpkg_paths.h"
#include "support/libtdb.h"
#include "support/logger.h"
#include "support/outside_values.h"
#include "support/recording_file_system.h"
#include "support/samba_info.h"
#include "support/sid.h"

struct _IDMapQrxVersionInfo;
namespace kivo {
class AtomicFile;
class DpkgFrontendLock;
class FileSystem;
class User;
class LocalRpcSession;
}  // namespace kivo

namespace idexport {
class ExportFile;
class ObjectLookups;
}  // namespace idexport

namespace secrets {
struct Record;
}  // namespace secrets

/// What a run did, for its summary record and its --json result.
struct RunReport {
  std::vector<std::string> warnings;
  std::vector<std::string> backups;           // backups made by this run
  std::vector<std::string> changedElsewhere;  // files changed by a library or a program
  bool exported = false;                      // the ID export ran
  int idmapRecords = 0;
  int usersExported = 0;
  int groupsExported = 0;
};

/// A file of pam-auth-update's as it was before it ran: its text and mode, or nothing there.
struct PamAuthUpdateSnapshot {
  std::string path;
  bool present = false;
  mode_t mode = 0644;
  std::string text;
};

class SambaSetup {
 public:
  SambaSetup();
  /// Changes files only through fs (tests pass one that fails or crashes on cue).
  explicit SambaSetup(kivo::FileSystem& fs);
  ~SambaSetup();
  SambaSetup(const SambaSetup&) = delete;
  SambaSetup& operator=(const SambaSetup&) = delete;

  /// Fills the object from the agent's settings and the Samba installation.
  void init(SetupParams* params);
  /// init for -r: the settings and where the Samba build keeps smb.conf, nothing else.
  void initForRestore(SetupParams* params);
  /// Throws (code 9) unless the real user is root.
  void checkRootUser();

  // The operations selected on the command line.
  void displayInteropInfo();
  void findConflictingSambas();
  void setupSamba();
  /// After a --check run of setupSamba on a recording file system: prints what a configure
  /// run would change (with -V, each file's diff) and what it would do besides; true when
  /// anything is pending.
  bool reportPendingChanges(const std::vector<kivo::RecordingFileSystem::Change>& changes);
  void syncPassword();
  void restoreBackups();
  void findSupportedSamba();
  /// The expected Samba version: the agent's samba.version setting, else the module's.
  std::string getSupportedSambaVer(_IDMapQrxVersionInfo* info);
  void genExportFiles(bool backup);

  // The agent's client API library and the ID-mapper module.
  void findLibVELAPI();
  void checkVELAPILibrary();
  std::string findIDMapper();
  void getIDMapVerInfo();

  // The identity of the host's computer object and of its domain.
  void getComputerInfo();
  kivo::SID getDomainSid();

  // The export of winbind's old ID mappings. genUIDExportFile and genGIDExportFile write
  // their files under temporary names; genExportFiles puts both in place once both are
  // complete.
  int genExportFilesCallback(kivo::traverse_control* control);
  std::string extractID(const std::string& key);
  void genUIDExportFile();
  unsigned findPrimaryGroup(boost::shared_ptr<kivo::User> user);
  std::string expandSegment(std::string segment, const std::string& name);
  std::string findHomeDir(const std::string& name, unsigned uid);
  void genGIDExportFile();

  // Command links into /usr/sbin and /usr/bin.
  void genSymLinks();
  void makeSymLinks(const std::string& sourceDir, std::string linkDir);
  /// The link at a path a Debian package owns comes with a local diversion (see
  /// command_diversions.cpp); elsewhere it is makeSymLink's.
  void linkCommand(const std::string& source, const std::string& link);
  void makeSymLink(const std::string& source, std::string link);

  // The records of Samba's secrets database: all of a run's values are learnt first, then
  // written in one transaction.
  void genSecretsKeys();
  void getSalt();
  /// Throws (code 173) when the des.salt setting cannot make a salting principal to store.
  void checkSalt(const std::string& salt);

  // Line tests shared by every line-based check and edit.
  bool isComment(const std::string& line);
  bool contains(const std::string& line, const char* text, bool skipComments);

  // smb.conf generation and merge.
  void makeSmbConf();
  void writeConfigInfo(std::ofstream& out);
  void writeDatabaseLocations(std::ofstream& out);
  void makeHomesShare(std::ofstream& out);
  void makeSambaTestShare(std::ofstream& out);
  void checkSambaTestShare(std::ofstream& out);
  void writeTestShareLines(std::ofstream& out);
  void writeLine(std::ofstream& out, const std::string& line);
  void modifySmbConf();
  /// Names the administrator's global parameters that a merge kept.
  void reportKeptGlobals(const std::vector<std::string>& names);

  // Edits of the agent configuration, PAM and the name-service switch.
  void updateZenthraConf();
  void disableWinbindPAM();
  void processPAMFile(const std::string& path);
  /// When pam-auth-update's state has its winbind profile enabled: disables it through
  /// pam-auth-update, its files and state backed up first. True when pam-auth-update took
  /// pam_winbind out of the files it manages (in a check run: would be asked to).
  bool disableWinbindProfile();
  /// pam-auth-update's state files and the /etc/pam.d/common-* files it writes.
  std::vector<std::string> pamAuthUpdateFiles();
  void disableWinbindNSS();

  // Backups, restore and the file primitives.
  void makeBackup(const std::string& path, bool copy, bool timestamped);
  /// True when the backup was put back.
  bool restoreBackup(const std::string& path);
  bool restoreSmbConf();
  std::string earliestTimeStampedCopy(const std::string& path);
  /// The command links removed and the commands they had moved aside put back: how many.
  int restoreCommandLinks();
  /// pam-auth-update's state files put back: how many.
  int restorePamAuthUpdateState();
  /// Removes the link of tessary's at link (and its diversion) and puts back what it replaced;
  /// true when anything was undone.
  bool restoreCommandLink(const std::string& source, const std::string& link);
  void copyFile(const std::string& source, const std::string& destination);
  /// The template of a temporary file beside path ("<path>.tmp-XXXXXX"); in a root run, what
  /// a killed run left from it is removed first.
  std::string temporaryTemplateFor(const std::string& path);
  /// In a root run, removes the files that a killed run left from a temporary-file template.
  void removeLeftoverTemporaries(const std::string& templ);
  void renameFile(const std::string& from, const std::string& to);
  /// Puts an atomic replacement in place; a failure is a failed rename (code 174).
  void commitFile(kivo::AtomicFile& file, const std::string& path);
  void deleteFile(const std::string& path);
  void makeDirPath(const std::string& filePath);
  std::string timeString();

  SetupParams* params = nullptr;
  int rc = 0;
  std::string sambaBasePath;
  std::string supportedSambaVersion;
  int velapiMajorVersion = 0;
  std::string velapiLibraryPath;
  kivo::SambaInterop interop;
  std::string realm;
  std::string domain;
  std::string ntlmDomain;
  std::string hostName;
  std::string shortHostName;
  std::string computerDn;
  kivo::SID computerSid;
  std::string saltPrincipal;
  /// The scan's maps: ID text to SID text for users and groups, and SID text to "UID n" or
  /// "GID n" (the export reads it only for the Domain Users group).
  idexport::IdmapTable uidToSid;
  idexport::IdmapTable gidToSid;
  idexport::IdmapTable sidToId;
  /// The PAM files that still use pam_winbind after disableWinbindPAM: those no edit could take
  /// it out of without changing who can log in, and those that could not be read.
  std::vector<std::string> pamFilesLeftWithWinbind;
  RunReport runReport;

 private:
  /// Logs a progress message and echoes it to standard error in verbose runs.
  void progress(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Per-line detail of a step: echoed as progress in verbose runs, logged at the detail level.
  void detail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// A line of an export's per-object detail: standard error with -V, never the log.
  void exportDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// The progress of an export's lookups; a redrawn line when standard error is a terminal
  /// and -V is not given.
  idexport::ExportProgress exportProgress(const char* what, std::size_t total);
  /// Logs a warning at level and always writes it to standard error.
  void warn(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Throws (code 184) when a path to write could be redirected by another user.
  void checkPathsToWrite();
  /// The steps of init that need the agent's components and the agent itself.
  void initFromAgent();
  /// The first steps of init: the command line's choices and the agent's settings file.
  void initFromSettings(SetupParams* params);
  /// Throws when a name the agent gave (or the host's NetBIOS name) cannot go where it is
  /// written; before anything is changed.
  void checkAgentValues();
  /// Throws code, naming field ("The agent's setting host") and showing value made printable,
  /// when value cannot be used so.
  void checkOutsideValue(const char* field, const std::string& value, kivo::ValueUse use, int code);
  void reportWrongSambaVersion(const std::string& found);

  /// An export file for path, written by the caller and put in place by genExportFiles.
  idexport::ExportFile& stageExportFile(const std::string& path);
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
  idexport::ObjectLookups lookupsOf(const idexport::IdmapTable& entries);
  // The members of a group as its export line can carry them; the others are warned about.
  std::vector<std::string> exportableMembers(kivo::LocalRpcSession& session, const std::string& group,
                                             const std::vector<std::string>& members);

  // A --check run: the configure steps only look where they would reach past the file system.
  bool checking() const;
  // What a --check run found besides file changes: pending changes (pending_) and actions
  // that every configure run takes (actions_).
  std::vector<std::string> pending_;
  std::vector<std::string> actions_;

  // Command links and dpkg: how each link path stands, learnt with one dpkg-query run.
  enum class LinkPath { Plain, Divertible, Diverted, DivertedByOthers };
  /// Every (command, link path) pair of the command-link passes.
  std::vector<std::pair<std::string, std::string>> commandLinks();
  /// Fills dpkgFacts_ for the link paths; stays empty on a host without dpkg.
  void askDpkgAbout(const std::vector<std::pair<std::string, std::string>>& links);
  LinkPath linkPathOf(const std::string& link) const;
  /// Adds (undo: removes) tessary's local diversion of link; false, warned, when dpkg-divert fails.
  bool divertCommand(const std::string& link);
  bool undivertCommand(const std::string& link);
  bool runDpkgDivert(const std::vector<std::string>& arguments, const std::string& link);
  /// dpkg's frontend lock, held by the caller while it runs pam-auth-update or dpkg-divert, so
  /// that no package run (whose maintainer scripts run them too) interleaves; throws (code 180),
  /// saying it could not do what, when a package run keeps the lock past its wait.
  std::unique_ptr<kivo::DpkgFrontendLock> keepPackageRunsOut(const char* what);
  /// The lock when dpkg-divert is to run for links (restoring: to remove tessary's diversions).
  std::unique_ptr<kivo::DpkgFrontendLock> keepPackageRunsOutOfLinks(
      const std::vector<std::pair<std::string, std::string>>& links, bool restoring);
  std::map<std::string, kivo::DpkgPathFacts> dpkgFacts_;

  kivo::LoggerPtr logger_;
  kivo::FileSystem& fs_;
  std::vector<boost::shared_ptr<idexport::ExportFile>> stagedExports_;
  /// While scanIdmapDatabase traverses, the batch that takes its records; records that come
  /// through the callback at any other time are stored into their maps at once.
  boost::shared_ptr<idexport::IdmapBatch> scanBatch_;
  /// The agent session of an export, from before the scan until the export files are written.
  std::unique_ptr<kivo::LocalRpcSession> exportSession_;
  /// The directories above candidate home directories, each listed once per user export.
  struct HomeDirListings;
  boost::shared_ptr<HomeDirListings> homeDirListings_;
  /// The nobody group of the user export running, read from the settings at its first user.
  std::optional<unsigned> nobodyGid_;
  /// The PAM configuration as libpam reads it, before and during disableWinbindPAM.
  struct PamConfiguration;
  boost::shared_ptr<PamConfiguration> pamConfiguration_;
  void loadPamConfiguration(const std::vector<std::string>& paths);
  /// The PAM configuration as libpam would read it now.
  pamstack::Tree readPamConfiguration();
  void leavePamFileWithWinbind(const std::string& path, const char* why);
  /// Edits the file at key of the PAM configuration; its text is lines.
  void editPamFile(const std::string& key, const std::vector<std::string>& lines);
  /// Names every file from which libpam would still run pam_winbind and that is not named yet
  /// (but those left to pam-auth-update).
  void checkNoWinbindLeft(const std::vector<std::string>& leftToPamAuthUpdate);
  /// The edits of PAM files outside /etc/pam.d, noted for restore: "edited <path>" for a file
  /// backed up and edited in place, "override <path>" for a file of /etc/pam.d written in
  /// place of a vendor file.
  void notePamRecord(const std::string& record);
  /// Puts back the PAM files the records name; how many.
  int restorePamRecords();
  /// Backs up pam-auth-update's files; those backed up now (not by an earlier run).
  std::vector<std::string> backUpPamAuthUpdateFiles();
  /// Runs pam-auth-update --disable winbind; false when it failed. said: what it said, or
  /// what went wrong.
  bool runPamAuthUpdate(std::string& said);
  /// Puts pam-auth-update's files back as they were before it ran.
  void putBackPamAuthUpdateFiles(const std::vector<PamAuthUpdateSnapshot>& before);
  /// Removes the backups made now of files that are still as they were.
  void dropUnchangedBackups(const std::vector<std::string>& paths);
  /// Writes the edited text at path, backed up first; false when it could not be written.
  bool writePamFile(const std::string& path, const std::vector<std::string>& lines, const pamedit::Result& result);
  /// Writes an edited vendor file as a new file of /etc/pam.d; false when it could not be.
  bool writePamOverride(const std::string& vendorPath, const std::string& path, const pamedit::Result& result);

  /// Writes the records into the secrets database, backing up an existing one first.
  void checkSecretsRecords(const std::vector<secrets::Record>& records);
  void storeSecretsRecords(const std::vector<secrets::Record>& records);
  /// With no secrets database, makes a complete one and links it into place; false when one exists.
  bool createSecretsDatabase(const std::vector<secrets::Record>& records);
  /// Opens an existing secrets database; throws (code 40) when it cannot be, the file unchanged.
  void openSecretsDatabase(kivo::LibTdbSo& db, const std::string& path);
  [[noreturn]] void secretsOpenFailed(const std::string& path, int code, const std::string& reason, bool existing);
  /// All records in one transaction of db; inPlace: db is the database itself, not a new copy.
  void writeSecretsTransaction(kivo::LibTdbSo& db, const std::vector<secrets::Record>& records, bool inPlace);
};

/// Base path used when neither the command line nor the agent's settings name one.
extern const char* const DEFAULT_SAMBA_BASE_PATH;
