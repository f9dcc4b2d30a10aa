// The scan of winbind's idmap database into the three ID maps.
#include "setup/idexport/idmap_scan.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "setup/files/file_steps.h"
#include "setup/idexport/export_run.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "support/sid.h"
#include "support/text.h"

namespace {

// "UID " and "GID " precede the ID in a key.
constexpr std::size_t ID_PREFIX_LENGTH = 4;

// Texts of records are copied into chunks of this size, so that a large scan allocates rarely.
constexpr std::size_t CHUNK_SIZE = std::size_t{1} << 20;

// The most bytes of a key that a warning shows.
constexpr std::size_t SHOWN_KEY_LIMIT = 100;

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

// The stored bytes as text: less the terminating zero byte winbind writes, when it is there.
std::string_view storedText(const unsigned char* bytes, std::size_t size) {
  if (size > 0 && bytes[size - 1] == 0) --size;
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

bool letterIs(char c, char upperCase) { return c == upperCase || c == upperCase - 'A' + 'a'; }

// "UID <digits>" or "GID <digits>", letter case ignored: the value of a SID record, whose ID
// the export reads from the fifth character on.
bool idValueText(std::string_view text) {
  if (text.size() <= ID_PREFIX_LENGTH || text[3] != ' ' || !letterIs(text[1], 'I') || !letterIs(text[2], 'D') ||
      !(letterIs(text[0], 'U') || letterIs(text[0], 'G')))
    return false;
  for (const char c : text.substr(ID_PREFIX_LENGTH))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

namespace idexport {

bool isSidText(std::string_view text) { return kivo::SID::isText(text); }

std::string showKey(const unsigned char* key, std::size_t keySize) {
  const std::string_view text = storedText(key, keySize);
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < SHOWN_KEY_LIMIT; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "\\%02X", c);
      shown.append(escaped);
    }
  }
  if (text.size() > SHOWN_KEY_LIMIT) shown.append("...");
  return shown;
}

IdmapRecord classifyIdmapRecord(const unsigned char* key, std::size_t keySize, const unsigned char* value,
                                std::size_t valueSize) {
  IdmapRecord record;
  const std::string_view keyText = storedText(key, keySize);
  const std::string_view valueText = storedText(value, valueSize);
  if (keyText.empty()) return record;
  IdmapMap map;
  if (plainSidText(keyText)) {
    map = IdmapMap::SidToId;
  } else {
    const std::string line(keyText);
    if (linetest::contains(line, "UID", true))
      map = IdmapMap::UidToSid;
    else if (linetest::contains(line, "GID", true))
      map = IdmapMap::GidToSid;
    else if (beginsAsSid(keyText))
      map = IdmapMap::SidToId;
    else
      return record;
  }

  std::string_view mapKey = keyText;
  if (map == IdmapMap::SidToId) {
    if (!isSidText(keyText))
      record.defect = "the key is not a SID";
    else if (!idValueText(valueText))
      record.defect = "the value is not \"UID\" or \"GID\" and an ID";
  } else if (keyText.size() <= ID_PREFIX_LENGTH) {
    record.defect = "the key holds no ID";
  } else if (!isSidText(valueText)) {
    record.defect = "the value is not a SID";
  } else {
    mapKey = keyText.substr(ID_PREFIX_LENGTH);  // cut by position, whatever precedes "UID" or "GID"
  }
  if (record.defect != nullptr) return record;
  record.map = map;
  record.key = mapKey;
  record.value = valueText;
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

IdmapTable::const_iterator IdmapTable::find(std::string_view key) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& entry, std::string_view wanted) { return entry.first < wanted; });
  return at != entries_.end() && at->first == key ? at : entries_.end();
}

std::string_view IdmapTable::at(std::string_view key) const {
  const auto found = find(key);
  if (found == entries_.end()) throw std::out_of_range("no idmap entry " + std::string(key));
  return found->second;
}

void IdmapTable::merge(std::vector<Entry> added, const std::shared_ptr<const IdmapArena>& arena) {
  if (added.empty()) return;
  arenas_.push_back(arena);
  if (entries_.empty()) {
    entries_ = std::move(added);
    return;
  }
  std::vector<Entry> merged;
  merged.reserve(entries_.size() + added.size());
  auto old = entries_.begin();
  for (const Entry& entry : added) {
    for (; old != entries_.end() && old->first < entry.first; ++old) merged.push_back(*old);
    if (old != entries_.end() && old->first == entry.first) ++old;
    merged.push_back(entry);
  }
  merged.insert(merged.end(), old, entries_.end());
  entries_ = std::move(merged);
}

IdmapBatch::IdmapBatch() : arena_(std::make_shared<IdmapArena>()) {}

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
  if (arena_->empty() || text.size() > chunkSize_ - chunkUsed_) {
    chunkSize_ = std::max(CHUNK_SIZE, text.size());
    std::unique_ptr<char[]> chunk(new char[chunkSize_]);
    arena_->push_back(std::move(chunk));
    chunkUsed_ = 0;
  }
  char* at = arena_->back().get() + chunkUsed_;
  std::memcpy(at, text.data(), text.size());
  chunkUsed_ += text.size();
  return at;
}

void IdmapBatch::fill(IdmapTable& uidToSid, IdmapTable& gidToSid, IdmapTable& sidToId) {
  fillOne(entries_[slot(IdmapMap::UidToSid)], uidToSid);
  fillOne(entries_[slot(IdmapMap::GidToSid)], gidToSid);
  fillOne(entries_[slot(IdmapMap::SidToId)], sidToId);
  // The tables keep the texts; later records go into a new arena.
  arena_ = std::make_shared<IdmapArena>();
  chunkUsed_ = chunkSize_ = 0;
}

void IdmapBatch::fillOne(std::vector<Entry>& entries, IdmapTable& table) const {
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
  std::vector<IdmapTable::Entry> sorted;
  sorted.reserve(entries.size());
  for (const Entry& entry : entries) {
    const std::string_view key(entry.key, entry.keyLength);
    if (!sorted.empty() && sorted.back().first == key) sorted.pop_back();
    sorted.emplace_back(key, std::string_view(entry.value, entry.valueLength));
  }
  std::vector<Entry>().swap(entries);
  table.merge(std::move(sorted), arena_);
}

}  // namespace idexport

int GenExportFilesCallback(kivo::traverse_control* control) {
  return static_cast<idexport::ExportRun*>(control->context)->genExportFilesCallback(control);
}

int idexport::ExportRun::genExportFilesCallback(kivo::traverse_control* control) {
  const idexport::IdmapRecord record =
      idexport::classifyIdmapRecord(control->key, control->keySize, control->value, control->valueSize);
  if (record.defect != nullptr) {
    // One bad record costs only itself: the rest of the database is still exported.
    run.warn(kivo::Logger::WARNING, "Warning: skipped the idmap record \"%s\": %s.",
             idexport::showKey(control->key, control->keySize).c_str(), record.defect);
    return 0;
  }
  if (scanBatch_) {
    scanBatch_->add(record);
    return 0;
  }
  // Outside a scan, each record is stored at once, as a batch of its own.
  idexport::IdmapBatch single;
  single.add(record);
  single.fill(uidToSid, gidToSid, sidToId);
  return 0;
}

std::string idexport::ExportRun::extractID(const std::string& key) { return key.substr(ID_PREFIX_LENGTH); }

int idexport::ExportRun::scanIdmapDatabase(const std::string& databasePath, kivo::traverse_control& control) {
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

void idexport::ExportRun::logScanResult(const std::string& databasePath, int records, int result) {
  run.report.exported = true;
  run.report.idmapRecords = records;
  run.logger()->log(kivo::Logger::PROGRESS, "SambaSetup::genExportFiles: %s (records=%d) (rc=%d)", databasePath.c_str(),
                    records, result);
}
