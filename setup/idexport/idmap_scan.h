#pragma once
// The scan of winbind's idmap database: how one record is classified, how the records of a
// whole traversal reach the maps, and the per-record function of the traversal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/libtdb.h"

namespace idexport {

/// The map of the export that takes a record, if any.
enum class IdmapMap { None, UidToSid, GidToSid, SidToId };

/// One record as the scan sees it; key and value are views into the bytes classified.
struct IdmapRecord {
  IdmapMap map = IdmapMap::None;
  std::string_view key;    // the map key: the ID text of a UID or GID record, the SID text of a SID record
  std::string_view value;  // the record's value as text
  /// Why a record whose key marks it as a mapping cannot be one (map is then None); null for a
  /// sound record and for one that marks no mapping (IDMAP_VERSION, the high-water marks).
  const char* defect = nullptr;
};

/// Classifies one record as stored. Key and value are texts, each followed by a zero byte as
/// winbind writes them; the zero byte is dropped only when it is there. A record with an empty
/// key is taken by no map. A UID or GID record must have an ID part and a SID as its value, a
/// SID record a SID as its key and "UID <digits>" or "GID <digits>" (letter case ignored, as
/// for keys) as its value; any other such record is taken by no map and has a defect.
IdmapRecord classifyIdmapRecord(const unsigned char* key, std::size_t keySize, const unsigned char* value,
                                std::size_t valueSize);

/// The key's text as a warning names it: less its terminating zero byte; a byte outside
/// printable ASCII, a double quote and a backslash written as a backslash and two upper-case
/// hexadecimal digits, as tdbdump shows them; cut after 100 bytes with "...".
std::string showKey(const unsigned char* key, std::size_t keySize);

/// Whether kivo::SID reads text: the same grammar, checked without allocating, since the scan
/// checks every record of databases with hundreds of thousands.
bool isSidText(std::string_view text);

/// Texts of records, copied into large chunks that never move.
using IdmapArena = std::vector<std::unique_ptr<char[]>>;

/// A map of the scan: its entries sorted by key (bytes compared), each key once. The texts
/// are views into the arenas of the batches that filled it, which the table keeps: two
/// pointers and two lengths an entry, where a tree of strings would allocate up to three
/// blocks for each.
class IdmapTable {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  /// The entry with this key, or end().
  const_iterator find(std::string_view key) const;
  /// The value under key; throws std::out_of_range when there is none.
  std::string_view at(std::string_view key) const;
  /// Takes entries sorted by key, each key once, whose texts lie in arena; an added entry
  /// replaces the one with the same key.
  void merge(std::vector<Entry> added, const std::shared_ptr<const IdmapArena>& arena);

 private:
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<const IdmapArena>> arenas_;
};

inline bool operator==(const IdmapTable& a, const IdmapTable& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

/// The records of one traversal, kept in traversal order and sorted into the tables once the
/// traversal is over.
class IdmapBatch {
 public:
  IdmapBatch();
  /// Keeps a copy of the record's texts; records of no map are not kept.
  void add(const IdmapRecord& record);
  /// Stores every kept record into its table, a later record replacing an earlier one with
  /// the same map key as it would if stored at once, then forgets them.
  void fill(IdmapTable& uidToSid, IdmapTable& gidToSid, IdmapTable& sidToId);

 private:
  struct Entry {
    std::uint64_t head;  // up to eight key bytes past the prefix all keys of its map share
    const char* key;
    const char* value;
    std::uint32_t keyLength;
    std::uint32_t valueLength;
  };
  /// Where the entries of a map are kept; not for IdmapMap::None.
  static std::size_t slot(IdmapMap map);
  const char* keep(std::string_view text);
  void fillOne(std::vector<Entry>& entries, IdmapTable& table) const;

  std::shared_ptr<IdmapArena> arena_;
  std::size_t chunkUsed_ = 0;
  std::size_t chunkSize_ = 0;
  std::vector<Entry> entries_[3];  // by map: UidToSid, GidToSid, SidToId
};

}  // namespace idexport

/// The traversal's per-record function: hands the record to the SambaSetup object that
/// control->context points to and returns its result.
int GenExportFilesCallback(kivo::traverse_control* control);
