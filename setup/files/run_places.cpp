#include "setup/files/run_places.h"

#include <algorithm>
#include <set>

#include "setup/run.h"
#include "setup/system_paths.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/path.h"
#include "support/props.h"

namespace {

const char* const FILE_PLACE = "file:";
// The fixed names of the temporary files and links a configure run makes beside what it edits.
const char* const NEW_SUFFIX = ".new";
const char* const MERGED_SUFFIX = "-ZENTHRA";
const char* const LINK_SUFFIX = ".tessary-new";
const char* const COMMAND_PLACE = "command:";
// Places no configure run changes anything under.
const char* const KERNEL_TREES[] = {"/proc/", "/sys/", "/dev/"};

bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A name of a temporary file an edit makes beside its file: "<name>.tmp-XXXXXX".
bool isTemporaryName(const std::string& path) {
  const std::size_t at = path.rfind(".tmp-");
  return at != std::string::npos && path.size() == at + 5 + 6;
}

// An absolute path without "." or ".." components, empty ones or control characters.
bool plainPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  for (const char* trap : {"//", "/./", "/../"})
    if (path.find(trap) != std::string::npos) return false;
  const std::string name = kivo::Path(path).name();
  if (name == "." || name == "..") return false;
  return std::none_of(std::begin(KERNEL_TREES), std::end(KERNEL_TREES),
                      [&path](const char* tree) { return startsWith(path, tree); });
}

// path is file, or a name beside it made from file's own: a backup, a time-stamped copy, a
// temporary or a sibling of an edit.
bool fileOrBeside(const std::string& path, const std::string& file) {
  if (path == file) return true;
  if (kivo::directoryOf(path) != kivo::directoryOf(file)) return false;
  const std::string name = kivo::Path(file).name();
  const std::string other = kivo::Path(path).name();
  return other.size() > name.size() && startsWith(other, name) &&
         (other[name.size()] == '.' || other[name.size()] == '-');
}

// A template's random part follows a separator of a name of its own: "<name>.tmp-XXXXXX".
bool plainTemplate(const std::string& path) {
  const std::string name = kivo::Path(path).name();
  constexpr std::size_t RANDOM_PART = 6;
  if (name.size() < RANDOM_PART + 2) return false;
  const char separator = name[name.size() - RANDOM_PART - 1];
  return separator == '.' || separator == '-';
}

// An ancestor of file that is no top-level directory: a directory a run may have made for it.
bool directoryAbove(const std::string& path, const std::string& file) {
  for (std::string at = kivo::directoryOf(file); std::count(at.begin(), at.end(), '/') >= 2; at = kivo::directoryOf(at))
    if (at == path) return true;
  return false;
}

// The files a configure run may change, the fixed ones and the places that pass.
std::vector<std::string> filesOf(const std::vector<std::string>& places) {
  std::vector<std::string> files = {syspath::NSSWITCH, syspath::PAM_CONF, kivo::AGENT_CONFIG_PATH,
                                    syspath::PAM_RECORDS};
  for (const std::string& place : places) {
    if (startsWith(place, FILE_PLACE)) {
      const std::string path = place.substr(std::char_traits<char>::length(FILE_PLACE));
      if (plainPath(path)) files.push_back(path);
    } else if (startsWith(place, COMMAND_PLACE)) {
      const std::string path = place.substr(std::char_traits<char>::length(COMMAND_PLACE));
      const bool linkDirectory = std::any_of(
          std::begin(syspath::COMMAND_LINK_PASSES), std::end(syspath::COMMAND_LINK_PASSES),
          [&path](const syspath::CommandLinkPass& pass) { return kivo::directoryOf(path) == pass.linkDirectory; });
      if (plainPath(path) && linkDirectory) files.push_back(path);
    }
  }
  return files;
}

bool inScope(const std::vector<std::string>& files, const std::string& kind, const std::string& path) {
  if (!plainPath(path) || (kind == "template" && !plainTemplate(path))) return false;
  if (kind == "temporary" && !endsWith(path, NEW_SUFFIX) && !endsWith(path, MERGED_SUFFIX) &&
      !endsWith(path, LINK_SUFFIX))
    return false;
  if (path == syspath::TEST_SHARE_DIRECTORY) return kind == "directory" || kind == "mode";
  if (kind == "mode") return false;
  const std::string state = syspath::STATE_DIRECTORY;
  if (path == state || startsWith(path, state + "/")) return true;
  const std::string pamDirectory = kivo::directoryOf(std::string(syspath::PAM_DIRECTORY) + "x");
  if (kivo::directoryOf(path) == pamDirectory || kivo::directoryOf(path) == syspath::PAM_AUTH_UPDATE_STATE) return true;
  if (kind == "directory" && (path == pamDirectory || path == syspath::PAM_AUTH_UPDATE_STATE)) return true;
  return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
    return fileOrBeside(path, file) || (kind == "directory" && directoryAbove(path, file));
  });
}

}  // namespace

std::vector<std::string> files::configureRunPlaces(Run& run) {
  const kivo::SambaInfo& samba = run.host.interop.sambaInfo;
  std::vector<std::string> places;
  const std::string idmapDatabase = samba.idmapDir.empty() ? "" : samba.idmapDir + "/" + syspath::IDMAP_DATABASE;
  for (const std::string& file :
       {samba.smbConfPath, samba.secretsPath, idmapDatabase, run.params.uidFile, run.params.gidFile})
    if (!file.empty()) places.push_back(FILE_PLACE + file);
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) {
    std::vector<std::string> commands;
    try {
      commands = run.fs.list(run.params.basePath + pass.sourceSuffix);
    } catch (const kivo::KIVOException&) {
      continue;  // links nothing
    }
    for (const std::string& command : commands)
      places.push_back(COMMAND_PLACE + std::string(pass.linkDirectory) + "/" + kivo::Path(command).name());
  }
  return places;
}

namespace {

// The files of /etc/pam.d a configure run may edit (but those pam-auth-update rewrites itself),
// and the other files it edits.
std::vector<std::string> editedFiles(Run& run) {
  std::vector<std::string> edited = {syspath::NSSWITCH, kivo::AGENT_CONFIG_PATH};
  std::set<std::string> managed;
  for (const char* type : syspath::PAM_AUTH_UPDATE_TYPES)
    managed.insert(std::string(syspath::PAM_DIRECTORY) + "common-" + type);
  try {
    for (const std::string& entry : run.fs.list(kivo::directoryOf(std::string(syspath::PAM_DIRECTORY) + "x")))
      if (managed.count(entry) == 0 && !endsWith(entry, syspath::BACKUP_SUFFIX) && !isTemporaryName(entry) &&
          !endsWith(entry, NEW_SUFFIX))
        edited.push_back(entry);
  } catch (const kivo::KIVOException&) {
    // No PAM directory: its files are kept one by one, if any is changed.
  }
  return edited;
}

std::vector<std::string> commandLinksOf(const std::vector<std::string>& places) {
  std::vector<std::string> links;
  for (const std::string& place : places)
    if (startsWith(place, COMMAND_PLACE)) links.push_back(place.substr(std::char_traits<char>::length(COMMAND_PLACE)));
  return links;
}

}  // namespace

std::vector<std::string> files::filesToKeepAtOnce(Run& run, const std::vector<std::string>& places) {
  const kivo::SambaInfo& samba = run.host.interop.sambaInfo;
  // A backup before its file: undone after it, so that it goes only once the file is back.
  std::vector<std::string> paths;
  for (const std::string& file : editedFiles(run)) {
    paths.push_back(file + syspath::BACKUP_SUFFIX);
    paths.push_back(file);
  }
  if (!samba.smbConfPath.empty()) paths.push_back(samba.smbConfPath);
  if (!samba.idmapDir.empty()) paths.push_back(samba.idmapDir + "/" + syspath::IDMAP_DATABASE + syspath::BACKUP_SUFFIX);
  for (const std::string* exportFile : {&run.params.uidFile, &run.params.gidFile})
    if (!exportFile->empty()) paths.push_back(*exportFile);
  for (const std::string& link : commandLinksOf(places)) {
    paths.push_back(link + syspath::BACKUP_SUFFIX);
    paths.push_back(link);
  }
  return paths;
}

std::vector<std::string> files::temporariesOf(Run& run, const std::vector<std::string>& places) {
  std::vector<std::string> names;
  for (const std::string& file : editedFiles(run)) names.push_back(file + NEW_SUFFIX);
  const std::string& smbConf = run.host.interop.sambaInfo.smbConfPath;
  if (!smbConf.empty()) names.push_back(smbConf + MERGED_SUFFIX);
  for (const std::string& link : commandLinksOf(places)) names.push_back(link + LINK_SUFFIX);
  return names;
}

kivo::RunJournal::Scope files::recoveryScope(const std::vector<std::string>& places) {
  const std::vector<std::string> files = filesOf(places);
  return [files](const std::string& kind, const std::string& path) { return inScope(files, kind, path); };
}
