// Takes the winbind PAM module out of every PAM file libpam can read: the services of
// /etc/pam.d and of the vendor directory /usr/lib/pam.d (or /etc/pam.conf without either), and
// every file their includes reach, wherever it lies.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_edit.h"
#include "setup/sysconf/pam_stack.h"
#include "setup/sysconf/sysconf_steps.h"
#include "setup/system_paths.h"
#include "support/atomic_file.h"
#include "support/file_system.h"
#include "support/run_journal.h"
#include "support/system_error.h"
#include "support/trusted_path.h"

namespace {

// The template earlier runs made their temporary files from: leftovers of a killed run are
// still removed. Edits now make theirs beside the file they replace.
const char* const OLD_TEMP_TEMPLATE = "/etc/pam.conf.temp.XXXXXX";
// Beyond this many files reached through includes, the rest are not read.
constexpr std::size_t MAX_INCLUDED_FILES = 1000;
// The first line of a file written in /etc/pam.d in place of a vendor file.
const char* const OVERRIDE_HEADER = "# Written by tessary in place of ";

// Backups: tessary's, its predecessor's, and pam-auth-update's own copies of the files it
// replaced ("common-auth.pam-old"), which no stack includes and which are not backed up again.
bool isBackupName(const std::string& path) {
  const std::string pamAuthUpdateCopy = ".pam-old";
  const bool pamOld =
      path.size() > pamAuthUpdateCopy.size() &&
      path.compare(path.size() - pamAuthUpdateCopy.size(), pamAuthUpdateCopy.size(), pamAuthUpdateCopy) == 0;
  return pamOld || path.find(".pre_qrx") != std::string::npos || path.find(syspath::BACKUP_SUFFIX) != std::string::npos;
}

kivo::PathInfo::Kind kindOf(kivo::FileSystem& fs, const std::string& path) {
  try {
    return fs.lookUp(path, true).kind;
  } catch (const kivo::KIVOException&) {
    return kivo::PathInfo::OTHER;
  }
}

// Only a regular file is a PAM file to look into: a directory, a missing entry or a FIFO
// (whose read would block) is not one, as libpam would not read it as a service either.
bool isRegularFile(kivo::FileSystem& fs, const std::string& path) {
  return kindOf(fs, path) == kivo::PathInfo::REGULAR;
}

// The file's text when it is a regular file that can be read.
bool readPamFile(kivo::FileSystem& fs, const std::string& path, std::string& content) {
  if (!isRegularFile(fs, path)) return false;
  try {
    return fs.readFile(path, content, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

// libpam reads services from the PAM directories when either of them is a directory, and
// from /etc/pam.conf only when neither is.
bool hasPamDirectories(kivo::FileSystem& fs) {
  return kindOf(fs, syspath::PAM_DIRECTORY) == kivo::PathInfo::DIRECTORY ||
         kindOf(fs, syspath::PAM_VENDOR_DIRECTORY) == kivo::PathInfo::DIRECTORY;
}

std::vector<std::string> listIfDirectory(kivo::FileSystem& fs, const char* directory) {
  if (kindOf(fs, directory) != kivo::PathInfo::DIRECTORY) return {};
  try {
    return fs.list(directory);
  } catch (const kivo::KIVOException& failure) {
    kivo::throwNotFound("samba_setup", __LINE__, failure.rc(), "Cannot open directory %s", directory);
  }
}

// The service files libpam may open: the entries of /etc/pam.d, then those of the vendor
// directory, or /etc/pam.conf when there is neither directory. Throws NotFoundException when
// a directory cannot be listed.
std::vector<std::string> pamFiles(kivo::FileSystem& fs) {
  if (!hasPamDirectories(fs)) return {syspath::PAM_CONF};
  std::vector<std::string> files = listIfDirectory(fs, syspath::PAM_DIRECTORY);
  const std::vector<std::string> vendor = listIfDirectory(fs, syspath::PAM_VENDOR_DIRECTORY);
  files.insert(files.end(), vendor.begin(), vendor.end());
  return files;
}

std::vector<std::string> lookUpPlaces(const pamstack::Tree& tree, const std::string& name) {
  if (name.empty()) return {};
  if (name[0] == '/') return {name};
  if (tree.pamConf) return {};
  return {pamstack::PAM_DIRECTORY + name, pamstack::VENDOR_DIRECTORY + name};
}

// Adds to the tree every file that its includes name and that it does not hold yet, and
// those that these name in turn.
void addIncludedFiles(kivo::FileSystem& fs, pamstack::Tree& tree) {
  std::set<std::string> tried;
  for (bool added = true; added && tried.size() < MAX_INCLUDED_FILES;) {
    added = false;
    std::vector<std::string> names;
    for (const auto& [key, file] : tree.files)
      for (const pamstack::Rule& rule : file.rules)
        if (rule.kind != pamstack::Rule::MODULE) names.push_back(rule.module);
    for (const std::string& name : names)
      for (const std::string& path : lookUpPlaces(tree, name)) {
        const std::string key = pamstack::keyOf(path);
        if (tree.files.count(key) != 0 || !tried.insert(path).second || isBackupName(path)) continue;
        std::string content;
        if (!readPamFile(fs, path, content)) continue;
        tree.files[key] = pamstack::parse(linetest::splitLines(content), tree.serviceColumn(key));
        added = true;
        break;
      }
  }
}

// The keys of the files that some service's stacks read.
std::set<std::string> filesInUse(const pamstack::Tree& tree) {
  std::set<std::string> used;
  for (const std::string& service : tree.services())
    for (int type = 0; type < pamstack::TYPE_COUNT; ++type)
      for (const pamstack::Handler& h : pamstack::stackOf(tree, service, type)) used.insert(h.file);
  return used;
}

// The files from which a service's stacks run pam_winbind.
std::set<std::string> filesRunningWinbind(const pamstack::Tree& tree) {
  std::set<std::string> files;
  for (const std::string& service : tree.services())
    for (int type = 0; type < pamstack::TYPE_COUNT; ++type)
      for (const pamstack::Handler& h : pamstack::stackOf(tree, service, type))
        if (h.rule != nullptr && !h.mustFail && h.rule->kind == pamstack::Rule::MODULE &&
            h.rule->moduleName() == "pam_winbind")
          files.insert(h.file);
  return files;
}

bool isVendorFile(const std::string& key) {
  return key.compare(0, std::strlen(pamstack::VENDOR_DIRECTORY), pamstack::VENDOR_DIRECTORY) == 0 &&
         key.find('/', std::strlen(pamstack::VENDOR_DIRECTORY)) == std::string::npos;
}

std::string vendorName(const std::string& key) { return key.substr(std::strlen(pamstack::VENDOR_DIRECTORY)); }

// A path a record may name: absolute, without "." or ".." components or control characters.
bool plainAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
         path.compare(path.size() - 2, 2, "/.") != 0 && path.compare(path.size() - 3, 3, "/..") != 0;
}

// The service files, or none when a directory cannot be listed: judged on what can be read.
std::vector<std::string> readablePamFiles(kivo::FileSystem& fs) {
  try {
    return pamFiles(fs);
  } catch (const kivo::KIVOException&) {
    return {};
  }
}

// The configuration as libpam reads it from these service files and what their includes reach.
pamstack::Tree pamTreeOf(kivo::FileSystem& fs, const std::vector<std::string>& paths) {
  pamstack::Tree tree;
  tree.pamConf = !hasPamDirectories(fs);
  for (const std::string& path : paths) {
    std::string content;
    const std::string key = pamstack::keyOf(path);
    if (!isBackupName(path) && readPamFile(fs, path, content))
      tree.files[key] = pamstack::parse(linetest::splitLines(content), tree.serviceColumn(key));
  }
  addIncludedFiles(fs, tree);
  return tree;
}

// Notes an edit of a PAM file outside /etc/pam.d for restore: "edited <path>" for a file
// backed up and edited in place, "override <path>" for a file of /etc/pam.d written in place
// of a vendor file.
void notePamRecord(Run& run, const std::string& record) {
  std::string text;
  try {
    run.fs.readFile(syspath::PAM_RECORDS, text, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::KIVOException&) {
    text.clear();  // rewritten whole below
  }
  const std::vector<std::string> records = linetest::splitLines(text);
  if (std::find(records.begin(), records.end(), record) != records.end()) return;
  try {
    kivo::checkRootOnlyDirectories(run.fs, syspath::STATE_DIRECTORY);
  } catch (const kivo::UntrustedPath& refusal) {
    THROW_SETUP(rc::UNTRUSTED_PATH, "%s", refusal.what());
  }
  try {
    files::makeDirPath(run, syspath::PAM_RECORDS);
    kivo::AtomicFile file(run.fs, syspath::PAM_RECORDS);
    file.write(text + record + "\n", 0600);
    files::commitFile(file, syspath::PAM_RECORDS);
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::BACKUP_FAILED, failure, "Backup of the PAM edits to %s failed", syspath::PAM_RECORDS);
  }
}

// The removal of pam_winbind from one PAM configuration: the configuration as it was and as
// the edits so far left it, and the files left with pam_winbind.
// Where authselect keeps the files that /etc/pam.d's links lead to.
const char* const AUTHSELECT_DIRECTORY = "/etc/authselect/";

class PamRemoval {
 public:
  PamRemoval(Run& context, const std::vector<std::string>& paths) : run(context) {
    original = pamTreeOf(run.fs, paths);
    current = original;
  }
  /// The keys of the files that some service's stacks read, before any edit.
  std::set<std::string> filesInUse() const { return ::filesInUse(original); }
  void processPAMFile(const std::string& path);
  /// Names every file from which libpam would still run pam_winbind and that is not named yet
  /// (but those left to pam-auth-update).
  void checkNoWinbindLeft(const std::vector<std::string>& leftToPamAuthUpdate);
  /// The files left with pam_winbind.
  std::vector<std::string> left;

 private:
  Run& run;
  pamstack::Tree original;  // as it was before this run changed any PAM file
  pamstack::Tree current;   // with the files edited so far

  void leavePamFileWithWinbind(const std::string& path, const char* why);
  /// A file authselect wrote is written anew by its next run: says how to keep winbind out.
  void warnOfAuthselect(const std::string& path, const std::string& target);
  /// Edits the file at key of the PAM configuration; its text is lines.
  void editPamFile(const std::string& key, const std::vector<std::string>& lines);
  /// Writes the edited text at path, backed up first; false when it could not be written.
  bool writePamFile(const std::string& path, const std::vector<std::string>& lines, const pamedit::Result& result);
  /// Writes an edited vendor file as a new file of /etc/pam.d; false when it could not be.
  bool writePamOverride(const std::string& vendorPath, const std::string& path, const pamedit::Result& result);
};

}  // namespace

pamstack::Tree hostconfig::readPamConfiguration(kivo::FileSystem& fs) { return pamTreeOf(fs, readablePamFiles(fs)); }

void PamRemoval::leavePamFileWithWinbind(const std::string& path, const char* why) {
  run.warn(kivo::Logger::WARNING, "Warning: %s is left as it was: %s.", path.c_str(), why);
  left.push_back(path);
}

void PamRemoval::warnOfAuthselect(const std::string& path, const std::string& target) {
  if (target.compare(0, std::char_traits<char>::length(AUTHSELECT_DIRECTORY), AUTHSELECT_DIRECTORY) != 0) return;
  run.warn(kivo::Logger::WARNING,
           "Warning: %s is managed by authselect (a link to %s): the edit is made there, but \"authselect "
           "apply-changes\" writes it anew from the selected profile; select a profile without winbind (\"authselect "
           "select sssd\" or \"authselect select minimal\", not \"winbind\") to keep pam_winbind out.",
           path.c_str(), target.c_str());
}

std::vector<std::string> hostconfig::disableWinbindPAM(Run& run) {
  files::removeLeftoverTemporaries(run, OLD_TEMP_TEMPLATE);
  // pam-auth-update rewrites the files it manages first; a check run leaves those files to it.
  const bool byPamAuthUpdate = hasPamDirectories(run.fs) && hostconfig::disableWinbindProfile(run);
  const std::vector<std::string> managed = hostconfig::pamAuthUpdateFiles();
  // The whole listing is taken first: editing renames new files into the directory being listed.
  const std::vector<std::string> files = pamFiles(run.fs);
  PamRemoval removal(run, files);
  std::set<std::string> done;
  auto leftToPamAuthUpdate = [&](const std::string& path) {
    return byPamAuthUpdate && run.checking() && std::find(managed.begin(), managed.end(), path) != managed.end();
  };
  // The files of /etc/pam.d (or /etc/pam.conf) one by one, as they are listed.
  for (const std::string& file : files) {
    if (pamstack::keyOf(file).find('/') != std::string::npos && file != syspath::PAM_CONF) continue;
    done.insert(pamstack::keyOf(file));
    if (!isBackupName(file) && !leftToPamAuthUpdate(file)) removal.processPAMFile(file);
  }
  // Then those that libpam reads elsewhere: vendor services that /etc/pam.d does not replace,
  // and what includes reach outside /etc/pam.d.
  for (const std::string& key : removal.filesInUse())
    if (done.insert(key).second && !key.empty()) removal.processPAMFile(pamstack::pathOf(key));
  removal.checkNoWinbindLeft(byPamAuthUpdate && run.checking() ? managed : std::vector<std::string>());
  return removal.left;
}

std::vector<std::string> hostconfig::processPAMFile(Run& run, const std::string& path) {
  // Called on its own, the file is judged within the configuration as it is now.
  PamRemoval removal(run, readablePamFiles(run.fs));
  removal.processPAMFile(path);
  return removal.left;
}

void PamRemoval::processPAMFile(const std::string& path) {
  run.detail("pam conf %s ", path.c_str());

  std::string content;
  if (!readPamFile(run.fs, path, content)) {
    // A regular file that cannot be read may hold a winbind rule that stays in force.
    if (isRegularFile(run.fs, path))
      leavePamFileWithWinbind(path, "it cannot be read");
    else
      run.detail("%s OK", path.c_str());
    return;
  }
  const std::vector<std::string> lines = linetest::splitLines(content);
  const std::string key = pamstack::keyOf(path);
  const pamedit::Layout layout = current.serviceColumn(key) ? pamedit::Layout::PamConf : pamedit::Layout::ServiceFile;
  if (!pamedit::usesWinbind(lines, layout)) {
    run.detail("%s OK", path.c_str());
    return;
  }
  run.logger()->log(kivo::Logger::PROGRESS, "Contain pam_winbind");
  editPamFile(key, lines);
}

void PamRemoval::editPamFile(const std::string& key, const std::vector<std::string>& lines) {
  const std::string path = pamstack::pathOf(key);
  current.files[key] = pamstack::parse(lines, current.serviceColumn(key));
  if (original.files.count(key) == 0) original.files[key] = current.files[key];
  const pamedit::Result result = pamedit::disableWinbind(original, current, key, lines);
  if (result.kind != pamedit::Result::EDITED) {
    leavePamFileWithWinbind(path, "no edit takes pam_winbind out of it without changing who can log in");
    return;
  }
  // A vendor file is left to its package: the edit becomes a file of /etc/pam.d of the same
  // name, which libpam reads in its place.
  if (isVendorFile(key)) {
    const std::string override = syspath::PAM_DIRECTORY + vendorName(key);
    if (!writePamOverride(path, override, result)) return;
    std::vector<std::string> written = result.lines;
    written.insert(written.begin(), OVERRIDE_HEADER + path);
    current.files[vendorName(key)] = pamstack::parse(written, false);
    return;
  }
  if (key.find('/') != std::string::npos) {
    if (run.journal != nullptr) run.journal->addPlace("file:" + path);
    notePamRecord(run, std::string("edited ") + path);
  }
  if (writePamFile(path, lines, result)) current.files[key] = pamstack::parse(result.lines, current.serviceColumn(key));
}

void PamRemoval::checkNoWinbindLeft(const std::vector<std::string>& leftToPamAuthUpdate) {
  auto named = [](const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  for (const std::string& key : filesRunningWinbind(current)) {
    const std::string path = pamstack::pathOf(key);
    if (!named(left, path) && !named(leftToPamAuthUpdate, path))
      leavePamFileWithWinbind(path, "libpam still runs its pam_winbind rules");
  }
}

bool PamRemoval::writePamFile(const std::string& path, const std::vector<std::string>& lines,
                              const pamedit::Result& result) {
  // A file outside /etc/pam.d may lie where nothing can be written: it is then left as it was.
  const bool outside = pamstack::keyOf(path).find('/') != std::string::npos && path != syspath::PAM_CONF;
  // A link (into /etc/authselect, a pam-config file) stays: the file it leads to is edited,
  // when nobody but root could have led it elsewhere.
  std::string target;
  try {
    target = files::editTarget(run, path);
  } catch (const kivo::SambaSetupException& failure) {
    leavePamFileWithWinbind(path, failure.what());
    return false;
  }
  warnOfAuthselect(path, target);
  try {
    files::makeBackup(run, path, true, false);
  } catch (const kivo::SambaSetupException& failure) {
    if (!outside) throw;
    leavePamFileWithWinbind(path, failure.what());
    return false;
  }
  for (const std::string& line : lines) run.detail("Processing line %s", line.c_str());
  for (const std::string& note : result.notes) run.progress("In %s, %s.", path.c_str(), note.c_str());

  // The edited file keeps mode, owner, group and extended attributes: whoever could read it
  // still can, and nobody else. Its temporary file lies beside it, on the same file system.
  kivo::AtomicFile file(run.fs, target);
  try {
    file.write(linetest::joinLines(result.lines), 0644);
  } catch (const kivo::KIVOException& failure) {
    run.logger()->log(kivo::Logger::ERROR, "Modify %s operation failed.", path.c_str());
    const std::string why = std::string("its edited copy cannot be written: ") + kivo::reasonOf(failure);
    leavePamFileWithWinbind(path, why.c_str());
    return false;
  }
  run.progress(" Replacing %s with edited version.", path.c_str());
  // Renaming over the file replaces it in one step: a login reads the old file or the new one.
  files::commitFile(file, target);
  return true;
}

bool PamRemoval::writePamOverride(const std::string& vendorPath, const std::string& path,
                                  const pamedit::Result& result) {
  run.progress("%s is a vendor file: the edit is written as %s, which libpam reads in its place.", vendorPath.c_str(),
               path.c_str());
  for (const std::string& note : result.notes) run.progress("In %s, %s.", path.c_str(), note.c_str());
  // Noted before the file is made, so that a run killed in between leaves nothing restore
  // does not know of.
  notePamRecord(run, "override " + path);
  std::vector<std::string> lines = result.lines;
  lines.insert(lines.begin(), OVERRIDE_HEADER + vendorPath + "; \"tessary -r\" removes it.");
  try {
    if (kindOf(run.fs, syspath::PAM_DIRECTORY) == kivo::PathInfo::MISSING)
      run.fs.makeDirectories(syspath::PAM_DIRECTORY, 0755);
    kivo::AtomicFile file(run.fs, path);
    file.takeAttributesFrom(vendorPath);
    file.write(linetest::joinLines(lines), 0644);
    if (file.commitIfAbsent()) return true;
    leavePamFileWithWinbind(vendorPath, ("another file took its place " + path + " meanwhile").c_str());
  } catch (const kivo::KIVOException& failure) {
    const std::string why = "its edit cannot be written as " + path + ": " + kivo::reasonOf(failure);
    leavePamFileWithWinbind(vendorPath, why.c_str());
  }
  return false;
}

int hostconfig::restorePamRecords(Run& run) {
  std::string text;
  try {
    kivo::checkRootOnlyDirectories(run.fs, syspath::STATE_DIRECTORY);
    const kivo::PathInfo info = run.fs.lookUp(syspath::PAM_RECORDS, false);
    if (info.kind == kivo::PathInfo::MISSING) return 0;
    if (info.kind != kivo::PathInfo::REGULAR || info.uid != 0 || (info.mode & 022) != 0) {
      run.progress("Not reading %s: it is not a record made by tessary.", syspath::PAM_RECORDS);
      return 0;
    }
    run.fs.readFile(syspath::PAM_RECORDS, text, kivo::TEXT_FILE_LIMIT);
  } catch (const kivo::UntrustedPath& refusal) {
    run.progress("Not reading %s: %s", syspath::PAM_RECORDS, refusal.what());
    return 0;
  } catch (const kivo::KIVOException& failure) {
    run.progress("Unable to read %s: %s", syspath::PAM_RECORDS, kivo::reasonOf(failure));
    return 0;
  }
  int restored = 0;
  bool complete = true;
  for (const std::string& record : linetest::splitLines(text)) {
    const std::size_t blank = record.find(' ');
    const std::string kind = record.substr(0, blank);
    const std::string path = blank == std::string::npos ? "" : record.substr(blank + 1);
    if (!plainAbsolutePath(path)) continue;
    if (kind == "edited") {
      restored += files::restoreEditedFile(run, path) ? 1 : 0;
      complete = complete && kindOf(run.fs, path + syspath::BACKUP_SUFFIX) == kivo::PathInfo::MISSING;
    } else if (kind == "override") {
      std::string content;
      // Only the file tessary wrote goes: one that no longer starts as it did stays.
      if (!readPamFile(run.fs, path, content) || content.compare(0, std::strlen(OVERRIDE_HEADER), OVERRIDE_HEADER) != 0)
        continue;
      files::deleteFile(run, path);
      run.progress("Removed %s, written in place of a vendor file.", path.c_str());
      ++restored;
    }
  }
  if (!complete) return restored;
  files::deleteFile(run, syspath::PAM_RECORDS);
  try {
    run.fs.removeDirectory(syspath::STATE_DIRECTORY);
  } catch (const kivo::KIVOException&) {
    // It holds other records of tessary's, or something else: it stays.
  }
  return restored;
}
