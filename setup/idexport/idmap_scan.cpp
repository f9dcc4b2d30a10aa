// The scan of winbind's idmap database into the three ID maps, and the export that follows.
#include "setup/idexport/idmap_scan.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>

#include "setup/idexport/export_file.h"
#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/system_paths.h"
#include "support/agent.h"
#include "support/files.h"
#include "support/text.h"

namespace {

const char* const IDMAP_DATABASE = "winbindd_idmap.tdb";
// "UID " and "GID " precede the ID in a key.
constexpr std::size_t ID_PREFIX_LENGTH = 4;

// Texts of records are copied into chunks of this size, so that a large scan allocates rarely.
constexpr std::size_t CHUNK_SIZE = std::size_t{1} << 20;

bool beginsAsSid(std::string_view key) { return key.size() >= 2 && key[0] == 'S' && key[1] == '-'; }

// "S-" followed by digits and hyphens only: such a key cannot contain "UID" or "GID" in any
// letter case, so the containment tests, the costliest part of a large scan, can be skipped.
bool plainSidText(std::string_view key) {
  if (!beginsAsSid(key)) return false;
  for (std::size_t i = 2; i < key.size(); ++i) {
    if ((key[i] < '0' || key[i] > '9') && key[i] != '-') return false;
  }
  return true;
}

}  // namespace

namespace idexport {

IdmapRecord classifyIdmapRecord(const unsigned char* key, std::size_t keySize, const unsigned char* value,
                                std::size_t valueSize) {
  IdmapRecord record;
  // Each text is its stored bytes less the terminating zero byte; an empty text maps nothing.
  if (keySize < 2 || valueSize < 2) return record;
  const std::string_view keyText(reinterpret_cast<const char*>(key), keySize - 1);
  if (plainSidText(keyText)) {
    record.map = IdmapMap::SidToId;
  } else {
    const std::string line(keyText);
    if (linetest::contains(line, "UID", true))
      record.map = IdmapMap::UidToSid;
    else if (linetest::contains(line, "GID", true))
      record.map = IdmapMap::GidToSid;
    else if (beginsAsSid(keyText))
      record.map = IdmapMap::SidToId;
    else
      return record;
  }

  if (record.map == IdmapMap::SidToId) {
    record.key = keyText;
  } else if (keyText.size() > ID_PREFIX_LENGTH) {
    record.key = keyText.substr(ID_PREFIX_LENGTH);
  } else {
    record.map = IdmapMap::None;  // no ID part to export
    return record;
  }
  record.value = std::string_view(reinterpret_cast<const char*>(value), valueSize - 1);
  return record;
}

std::size_t IdmapBatch::slot(IdmapMap map) {
  switch (map) {
    case IdmapMap::UidToSid:
      return 0;
    case IdmapMap::GidToSid:
      return 1;
    case IdmapMap::SidToId:
    case IdmapMap::None:
      break;
  }
  return 2;
}

void IdmapBatch::add(const IdmapRecord& record) {
  if (record.map == IdmapMap::None) return;
  Entry entry{};
  entry.key = keep(record.key);
  entry.keyLength = static_cast<std::uint32_t>(record.key.size());
  entry.value = keep(record.value);
  entry.valueLength = static_cast<std::uint32_t>(record.value.size());
  entries_[slot(record.map)].push_back(entry);
}

const char* IdmapBatch::keep(std::string_view text) {
  if (chunks_.empty() || text.size() > chunkSize_ - chunkUsed_) {
    chunkSize_ = std::max(CHUNK_SIZE, text.size());
    std::unique_ptr<char[]> chunk(new char[chunkSize_]);
    chunks_.push_back(std::move(chunk));
    chunkUsed_ = 0;
  }
  char* at = chunks_.back().get() + chunkUsed_;
  std::memcpy(at, text.data(), text.size());
  chunkUsed_ += text.size();
  return at;
}

void IdmapBatch::fill(std::map<std::string, std::string>& uidToSid, std::map<std::string, std::string>& gidToSid,
                      std::map<std::string, std::string>& sidToId) {
  fillOne(entries_[slot(IdmapMap::UidToSid)], uidToSid);
  fillOne(entries_[slot(IdmapMap::GidToSid)], gidToSid);
  fillOne(entries_[slot(IdmapMap::SidToId)], sidToId);
  chunks_.clear();
  chunkUsed_ = chunkSize_ = 0;
}

void IdmapBatch::fillOne(std::vector<Entry>& entries, std::map<std::string, std::string>& map) {
  if (entries.empty()) return;
  // SID keys share their first forty characters or so: comparing the eight bytes after the
  // shared part as one number decides nearly every comparison without reading the texts.
  const Entry& first = entries.front();
  std::size_t shared = first.keyLength;
  for (const Entry& entry : entries) {
    const std::size_t limit = std::min<std::size_t>(shared, entry.keyLength);
    for (shared = 0; shared < limit && entry.key[shared] == first.key[shared];) ++shared;
  }
  for (Entry& entry : entries) {
    entry.head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = shared + i;
      const unsigned char byte = at < entry.keyLength ? static_cast<unsigned char>(entry.key[at]) : 0;
      entry.head = entry.head << 8 | byte;
    }
  }
  // Stable, so that records with the same map key stay in traversal order and the last wins.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    return std::string_view(a.key, a.keyLength) < std::string_view(b.key, b.keyLength);
  });
  for (const Entry& entry : entries)
    map.insert_or_assign(map.end(), std::string(entry.key, entry.keyLength),
                         std::string(entry.value, entry.valueLength));
  std::vector<Entry>().swap(entries);
}

}  // namespace idexport

int GenExportFilesCallback(kivo::traverse_control* control) {
  return static_cast<SambaSetup*>(control->context)->genExportFilesCallback(control);
}

int SambaSetup::genExportFilesCallback(kivo::traverse_control* control) {
  const idexport::IdmapRecord record =
      idexport::classifyIdmapRecord(control->key, control->keySize, control->value, control->valueSize);
  if (scanBatch_) {
    scanBatch_->add(record);
    return 0;
  }
  std::map<std::string, std::string>* target = nullptr;
  switch (record.map) {
    case idexport::IdmapMap::UidToSid:
      target = &uidToSid;
      break;
    case idexport::IdmapMap::GidToSid:
      target = &gidToSid;
      break;
    case idexport::IdmapMap::SidToId:
      target = &sidToId;
      break;
    case idexport::IdmapMap::None:
      break;
  }
  if (target != nullptr) target->insert_or_assign(std::string(record.key), std::string(record.value));
  return 0;
}

std::string SambaSetup::extractID(const std::string& key) { return key.substr(ID_PREFIX_LENGTH); }

void SambaSetup::genExportFiles(bool backup) {
  const std::string lockDir = interop.sambaInfo.lockDir;
  std::string databasePath = lockDir + "/" + IDMAP_DATABASE;
  // In a configure run -t names where the copy goes; for -E, the database to read.
  if (!backup && !params->tdbFile.empty()) databasePath = params->tdbFile;

  kivo::traverse_control control{};
  const int result = scanIdmapDatabase(databasePath, control);
  if (backup) copyIdmapDatabase(databasePath, result == 0);
  if (result != 0) {
    logScanResult(databasePath, control.count, result);
    // A host that never ran winbind has no database, and nothing to export. One that exists
    // but cannot be read is a failure: the old mappings would be lost without a word.
    const int openError = kivo::openForReadingError(databasePath);
    if (openError == ENOENT) return;
    THROW_SETUP(rc::IDMAP_UNREADABLE, "Cannot read the idmap database %s: %s (rc=%d)", databasePath.c_str(),
                openError != 0 ? std::strerror(openError) : "it is damaged or not a tdb database", result);
  }

  try {
    if (!uidToSid.empty() && !params->uidFile.empty()) genUIDExportFile();
    if (!gidToSid.empty() && !params->gidFile.empty()) genGIDExportFile();
    for (const auto& file : stagedExports_) file->commit();
  } catch (...) {
    stagedExports_.clear();  // removes what was not put in place
    throw;
  }
  stagedExports_.clear();
  logScanResult(databasePath, control.count, result);
}

int SambaSetup::scanIdmapDatabase(const std::string& databasePath, kivo::traverse_control& control) {
  control.callback = GenExportFilesCallback;
  control.context = this;
  const boost::shared_ptr<idexport::IdmapBatch> batch = boost::make_shared<idexport::IdmapBatch>();
  scanBatch_ = batch;
  int result = 0;
  try {
    kivo::LibTdbSo database(kivo::EMPTY_STRING);
    result = database.traverse(databasePath, &control);
  } catch (...) {
    scanBatch_.reset();
    throw;
  }
  scanBatch_.reset();
  // What a failed traversal read still reaches the maps, as if stored record by record.
  batch->fill(uidToSid, gidToSid, sidToId);
  return result;
}

void SambaSetup::copyIdmapDatabase(const std::string& databasePath, bool readWhole) {
  // Only a database that was read whole is copied, and copyFile renames a complete copy into
  // place: a damaged or unreadable database never replaces the previous run's good copy.
  try {
    std::string copyPath = databasePath + syspath::BACKUP_SUFFIX;
    if (!params->tdbFile.empty()) {
      makeDirPath(params->tdbFile);
      copyPath = params->tdbFile;
      keepOtherFileAt(databasePath, copyPath);
    }
    if (!readWhole)
      THROW_SETUP(rc::BACKUP_FAILED, "Backup of %s to %s failed: it cannot be read as a database", databasePath.c_str(),
                  copyPath.c_str());
    copyFile(databasePath, copyPath);
  } catch (const std::exception& failure) {
    progress("Backup winbindd_idmap.tdb failed.");
    logger_->log(kivo::Logger::PROGRESS, "SambaSetup::genExportFiles: %s", failure.what());
  }
}

void SambaSetup::keepOtherFileAt(const std::string& databasePath, const std::string& copyPath) {
  // A place named with -t may hold a file of its own, such as another database meant to be
  // read: only an earlier copy of this database is replaced there.
  const kivo::FileKind kind = kivo::fileKindOf(copyPath);
  if (kind == kivo::FileKind::Missing) return;
  std::string database;
  std::string existing;
  if (kind == kivo::FileKind::Regular && kivo::readFileIfExists(databasePath, database) &&
      kivo::readFileIfExists(copyPath, existing) && existing == database)
    return;
  THROW_SETUP(rc::BACKUP_FAILED,
              "Backup of %s to %s failed: %s already exists and is not a copy of the database; "
              "name another place with -t or remove it",
              databasePath.c_str(), copyPath.c_str(), copyPath.c_str());
}

void SambaSetup::logScanResult(const std::string& databasePath, int records, int result) {
  logger_->log(kivo::Logger::PROGRESS, "SambaSetup::genExportFiles: %s (records=%d) (rc=%d)", databasePath.c_str(),
               records, result);
}

idexport::ExportFile& SambaSetup::stageExportFile(const std::string& path) {
  stagedExports_.push_back(boost::make_shared<idexport::ExportFile>(*this, path));
  return *stagedExports_.back();
}

void SambaSetup::stopExportIfAgentLost(const kivo::LocalRpcSession& session, const std::exception& failure) {
  if (session.connected()) return;
  THROW_SETUP(rc::EXPORT_AGENT_LOST, "ID export stopped, no export file was changed: %s", failure.what());
}
