#pragma once
// The scan of winbind's idmap database: how one record is classified, how the records of a
// whole traversal reach the maps, and the per-record function of the traversal.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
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
  /// When the classification found the record's SID (the key of a SID record, the value of a
  /// UID or GID record) to be an account SID "S-1-5-21-a-b-c-rid" as winbind writes it: the
  /// length of its text before the last hyphen, and rid; else 0.
  std::size_t sidDomainLength = 0;
  std::uint32_t sidRid = 0;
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

/// Whether text is an account SID "S-1-5-21-a-b-c-rid" in decimal without leading zeros: a SID
/// whose text form (kivo::SID::toMSString) is text itself.
bool isAccountSidText(std::string_view text);

/// The domains of the SIDs in the tables of one scan: a SID text is kept as the text before its
/// last hyphen (for an account, its domain's SID), as an index into this list, and the number
/// after it.
struct IdmapDomains {
  std::vector<std::string> texts;
  /// Each domain's place when the texts, each followed by "-", are sorted (bytes compared).
  std::vector<std::uint32_t> rank;
  /// The domain indices in the order of their ranks.
  std::vector<std::uint32_t> byRank;
  /// Whether no text followed by "-" begins another one followed by "-": the ranks then order
  /// the SID texts of different domains, whatever numbers follow.
  bool ranked = true;

  /// Computes rank, byRank and ranked from texts.
  void order();
  /// The index of the domain with this text, or texts.size() when there is none.
  std::size_t find(std::string_view text) const;
};

/// A map of the scan: its entries sorted by key (bytes compared), each key once. An entry whose
/// texts are an ID written in decimal (as winbind writes it) and a SID whose last number is so
/// written is kept as numbers: twelve bytes, the SID's domain an index into a list the tables
/// of one scan share. Any other entry keeps its texts. Entries are read as pairs of texts.
class IdmapTable {
  struct Slot;

 public:
  using Entry = std::pair<std::string, std::string>;

  /// Reads entries as pairs of texts, made when an entry is read.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    struct pointer {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };

    const_iterator() = default;
    const_iterator(const IdmapTable* table, std::size_t index) : table_(table), index_(index) {}
    Entry operator*() const { return (*table_)[index_]; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }
    std::size_t index() const { return index_; }

   private:
    const IdmapTable* table_ = nullptr;
    std::size_t index_ = 0;
  };

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  /// The key and value texts of entry i.
  Entry operator[](std::size_t i) const { return {key(i), value(i)}; }
  std::string key(std::size_t i) const;
  std::string value(std::size_t i) const;
  /// The entry with this key, or end().
  const_iterator find(std::string_view key) const;
  /// The value under key; throws std::out_of_range when there is none.
  std::string at(std::string_view key) const;
  /// Takes the entries of added, which must be a table of the same map; an entry of added
  /// replaces the one with the same key.
  void merge(IdmapTable&& added);

 private:
  friend class IdmapBatch;
  struct Slot {
    std::uint32_t
        number;  // the ID (of the key, or in a SID table of the value); of an entry with texts, its index in texts_
    std::uint32_t rid;  // the number that ends the SID
    std::uint32_t
        domain;  // the SID's domain, in a SID table with GID_FLAG for a "GID" value; TEXTS for an entry with texts
  };
  static constexpr std::uint32_t TEXTS = 0xFFFFFFFFU;
  static constexpr std::uint32_t GID_FLAG = 0x80000000U;
  static constexpr std::uint32_t DOMAIN_MASK = 0x7FFFFFFFU;

  /// A key as the table compares it: its text and, when its form allows, the numbers that
  /// order it among the entries kept as numbers.
  struct Probe {
    std::string_view text;
    bool numbered = false;
    std::uint64_t order = 0;
  };
  Probe probeOf(std::string_view key) const;
  /// The order number of a slot kept as numbers (see Probe).
  std::uint64_t orderOf(const Slot& slot) const;
  /// The key of slot as text, built in scratch unless the table keeps it.
  std::string_view keyText(const Slot& slot, std::string& scratch) const;
  void appendValue(const Slot& slot, std::string& out) const;
  /// Whether the numbers of slots order them as their key texts do.
  bool numbersOrder() const { return !sidKeyed_ || !domains_ || domains_->ranked; }
  /// Negative, zero or positive as slot's key is before, equal to or after the probe's.
  int compare(const Slot& slot, const Probe& probe, std::string& scratch) const;

  bool sidKeyed_ = false;  // the keys are SIDs (sidToId); else IDs with SIDs as values
  std::vector<Slot> slots_;
  std::vector<Entry> texts_;
  std::shared_ptr<const IdmapDomains> domains_;
};

bool operator==(const IdmapTable& a, const IdmapTable& b);

/// The records of one traversal, kept in traversal order and sorted into the tables once the
/// traversal is over: while the database is mapped, twelve bytes a record of the usual form.
class IdmapBatch {
 public:
  IdmapBatch();
  ~IdmapBatch();
  IdmapBatch(const IdmapBatch&) = delete;
  IdmapBatch& operator=(const IdmapBatch&) = delete;
  /// Keeps the record, as numbers when its form allows, else a copy of its texts; records of
  /// no map are not kept.
  void add(const IdmapRecord& record);
  /// Stores every kept record into its table, a later record replacing an earlier one with
  /// the same map key as it would if stored at once, then forgets them.
  void fill(IdmapTable& uidToSid, IdmapTable& gidToSid, IdmapTable& sidToId);

 private:
  using Slot = IdmapTable::Slot;
  /// The slots of one map in traversal order, in chunks that never move.
  class SlotLog {
   public:
    void push(const Slot& slot);
    const Slot& operator[](std::size_t i) const { return chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]; }
    std::size_t size() const { return size_; }
    void clear();

   private:
    static constexpr std::size_t CHUNK_BITS = 12;
    static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::size_t size_ = 0;
  };
  struct Pending {
    SlotLog slots;
    std::vector<IdmapTable::Entry> texts;
  };
  /// Where the records of a map are kept; not for IdmapMap::None.
  static std::size_t slot(IdmapMap map);
  /// The index of the domain with this text, added when new; TEXTS when the list is full.
  std::uint32_t domainOf(std::string_view text);
  IdmapTable build(Pending& pending, bool sidKeyed) const;

  Pending pending_[3];  // by map: UidToSid, GidToSid, SidToId
  std::shared_ptr<IdmapDomains> domains_;
  std::map<std::string, std::uint32_t, std::less<>> domainIndex_;
  std::uint32_t lastDomain_ = IdmapTable::TEXTS;
};

}  // namespace idexport

/// The traversal's per-record function: hands the record to the SambaSetup object that
/// control->context points to and returns its result.
int GenExportFilesCallback(kivo::traverse_control* control);
