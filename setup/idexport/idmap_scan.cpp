// The scan of winbind's idmap database into the three ID maps.
#include "setup/idexport/idmap_scan.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <map>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "support/text.h"

namespace {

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

void SambaSetup::logScanResult(const std::string& databasePath, int records, int result) {
  logger_->log(kivo::Logger::PROGRESS, "SambaSetup::genExportFiles: %s (records=%d) (rc=%d)", databasePath.c_str(),
               records, result);
}
