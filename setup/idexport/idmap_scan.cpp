// The scan of winbind's idmap database into the three ID maps.
#include "setup/idexport/idmap_scan.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <charconv>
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

// The most bytes of a key that a warning shows.
constexpr std::size_t SHOWN_KEY_LIMIT = 100;

// The most digits of a number that the tables keep as a number (4294967295 has ten).
constexpr std::size_t MAX_DIGITS = 10;

// The bits the order of a number takes in the order of a SID (see textOrder).
constexpr unsigned NUMBER_ORDER_BITS = 38;

// Domains that the order of a SID can rank: the rest of its 64 bits.
constexpr std::size_t MAX_RANKED_DOMAINS = std::size_t{1} << (64 - NUMBER_ORDER_BITS);

constexpr std::uint64_t POWERS_OF_TEN[MAX_DIGITS + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000ULL};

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

bool allDigits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "UID <digits>" or "GID <digits>", letter case ignored: the value of a SID record, whose ID
// the export reads from the fifth character on.
bool idValueText(std::string_view text) {
  if (text.size() <= ID_PREFIX_LENGTH || text[3] != ' ' || !letterIs(text[1], 'I') || !letterIs(text[2], 'D') ||
      !(letterIs(text[0], 'U') || letterIs(text[0], 'G')))
    return false;
  return allDigits(text.substr(ID_PREFIX_LENGTH));
}

// A number as the tables keep it: decimal digits, no leading zero unless the number is 0, at
// most 4294967295, so that writing the number gives the text back.
bool decimalNumber(std::string_view text, std::uint32_t& number) {
  if (text.empty() || text.size() > MAX_DIGITS || (text[0] == '0' && text.size() > 1)) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  number = static_cast<std::uint32_t>(value);
  return true;
}

void appendDecimal(std::string& out, std::uint32_t number) {
  char digits[MAX_DIGITS];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

// A number whose order among such numbers is that of their decimal texts (bytes compared):
// the digits filled up to ten with zeros, then their count, which puts a text before the
// longer ones it begins ("10" before "100", both before "2").
std::uint64_t textOrder(std::uint32_t number) {
  std::size_t digits = 1;
  while (digits < MAX_DIGITS && number >= POWERS_OF_TEN[digits]) ++digits;
  return (number * POWERS_OF_TEN[MAX_DIGITS - digits]) << 4 | digits;
}

// "S-1-5-21-" and four numbers as decimalNumber reads them: the form of every account SID of a
// domain, checked here at a fraction of the cost of the general grammar. Every such text is a
// SID; a SID of another form is left to that grammar. On success domainLength is the length of
// the text before the last hyphen and rid the number after it.
bool commonSidText(std::string_view text, std::size_t& domainLength, std::uint32_t& rid) {
  // The SIDs of one domain differ only in their last number, and a database holds one or a few
  // domains: a text that begins with the domain part of the last SID checked in full needs only
  // its last number checked.
  struct CheckedDomain {
    char text[64];
    std::size_t length;
  };
  thread_local CheckedDomain last{};
  if (last.length != 0 && text.size() > last.length + 1 && text[last.length] == '-' &&
      std::memcmp(text.data(), last.text, last.length) == 0) {
    std::uint32_t number = 0;
    if (!decimalNumber(text.substr(last.length + 1), number)) return false;
    domainLength = last.length;
    rid = number;
    return true;
  }

  constexpr std::string_view PREFIX = "S-1-5-21-";
  if (text.size() < PREFIX.size() + 7 || text.compare(0, PREFIX.size(), PREFIX) != 0) return false;
  std::size_t at = PREFIX.size();
  std::size_t lastStart = at;
  std::uint64_t lastNumber = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t start = at;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (at - start == MAX_DIGITS) return false;
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    if (at == start || (text[start] == '0' && at - start > 1) || value > UINT32_MAX) return false;
    if (part < 3) {
      if (at == text.size() || text[at] != '-') return false;
      ++at;
    }
    lastStart = start;
    lastNumber = value;
  }
  if (at != text.size()) return false;
  domainLength = lastStart - 1;
  rid = static_cast<std::uint32_t>(lastNumber);
  if (domainLength <= sizeof last.text) {
    std::memcpy(last.text, text.data(), domainLength);
    last.length = domainLength;
  }
  return true;
}

// A SID text as the text before its last hyphen and the number after it, when the number is
// one decimalNumber reads.
bool splitSid(std::string_view text, std::string_view& domain, std::uint32_t& rid) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return false;
  domain = text.substr(0, dash);
  return decimalNumber(text.substr(dash + 1), rid);
}

// "UID <n>" or "GID <n>" in capitals with n as decimalNumber reads it.
bool idValue(std::string_view text, std::uint32_t& number, bool& gid) {
  if (text.size() <= ID_PREFIX_LENGTH || text.compare(1, 3, "ID ") != 0 || (text[0] != 'U' && text[0] != 'G'))
    return false;
  gid = text[0] == 'G';
  return decimalNumber(text.substr(ID_PREFIX_LENGTH), number);
}

// Compares a + "-" with b + "-", bytes compared.
int compareDashed(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int prefix = a.substr(0, common).compare(b.substr(0, common));
  if (prefix != 0 || a.size() == b.size()) return prefix;
  const auto at = [common](std::string_view text) {
    return static_cast<unsigned char>(text.size() > common ? text[common] : '-');
  };
  if (at(a) != at(b)) return at(a) < at(b) ? -1 : 1;
  return a.size() < b.size() ? -1 : 1;  // the shorter one followed by "-" begins the other
}

// Whether a + "-" begins b + "-", a being the shorter.
bool beginsDashed(std::string_view a, std::string_view b) {
  return a.size() < b.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '-';
}

// A record kept as numbers, by the number that orders it (IdmapTable::orderOf) and its place
// in traversal order.
struct Numbered {
  std::uint64_t order;
  std::uint32_t record;
};

// Sorts by order and keeps the order of the records with equal ones: a radix sort, least
// significant digit first, over the bits in which the orders differ; linear in the records,
// where a comparison sort of a large database takes several times the traversal's time.
void sortByOrder(std::vector<Numbered>& records) {
  if (records.size() < 2) return;
  std::uint64_t differing = 0;
  for (const Numbered& record : records) differing |= record.order ^ records.front().order;
  if (differing == 0) return;
  constexpr unsigned DIGIT_BITS = 11;
  constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
  const auto lowest = static_cast<unsigned>(__builtin_ctzll(differing));
  const auto end = static_cast<unsigned>(64 - __builtin_clzll(differing));
  std::vector<Numbered> sorted(records.size());
  std::vector<std::size_t> starts(BUCKETS);
  for (unsigned shift = lowest; shift < end; shift += DIGIT_BITS) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const Numbered& record : records) ++starts[(record.order >> shift) & (BUCKETS - 1)];
    std::size_t start = 0;
    for (std::size_t& bucket : starts) {
      const std::size_t count = bucket;
      bucket = start;
      start += count;
    }
    for (const Numbered& record : records) sorted[starts[(record.order >> shift) & (BUCKETS - 1)]++] = record;
    records.swap(sorted);
  }
}

}  // namespace

namespace idexport {

bool isSidText(std::string_view text) {
  std::size_t domainLength = 0;
  std::uint32_t rid = 0;
  return commonSidText(text, domainLength, rid) || kivo::SID::isText(text);
}

bool isAccountSidText(std::string_view text) {
  std::size_t domainLength = 0;
  std::uint32_t rid = 0;
  return commonSidText(text, domainLength, rid);
}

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
  bool keyIsSid = false;
  // The forms winbind writes are recognised first: a key that begins with "UID " contains
  // "UID", one of "GID " and digits contains "GID" but not "UID".
  if (commonSidText(keyText, record.sidDomainLength, record.sidRid)) {
    map = IdmapMap::SidToId;
    keyIsSid = true;
  } else if (keyText.compare(0, ID_PREFIX_LENGTH, "UID ") == 0) {
    map = IdmapMap::UidToSid;
  } else if (keyText.compare(0, ID_PREFIX_LENGTH, "GID ") == 0 && allDigits(keyText.substr(ID_PREFIX_LENGTH))) {
    map = IdmapMap::GidToSid;
  } else if (plainSidText(keyText)) {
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
    if (!keyIsSid && !isSidText(keyText))
      record.defect = "the key is not a SID";
    else if (!idValueText(valueText))
      record.defect = "the value is not \"UID\" or \"GID\" and an ID";
  } else if (keyText.size() <= ID_PREFIX_LENGTH) {
    record.defect = "the key holds no ID";
  } else if (!commonSidText(valueText, record.sidDomainLength, record.sidRid) && !isSidText(valueText)) {
    record.defect = "the value is not a SID";
  } else {
    mapKey = keyText.substr(ID_PREFIX_LENGTH);  // cut by position, whatever precedes "UID" or "GID"
  }
  if (record.defect != nullptr) record.sidDomainLength = 0;
  if (record.defect != nullptr) return record;
  record.map = map;
  record.key = mapKey;
  record.value = valueText;
  return record;
}

void IdmapDomains::order() {
  byRank.resize(texts.size());
  for (std::size_t i = 0; i < byRank.size(); ++i) byRank[i] = static_cast<std::uint32_t>(i);
  std::sort(byRank.begin(), byRank.end(),
            [this](std::uint32_t a, std::uint32_t b) { return compareDashed(texts[a], texts[b]) < 0; });
  rank.assign(texts.size(), 0);
  for (std::size_t r = 0; r < byRank.size(); ++r) rank[byRank[r]] = static_cast<std::uint32_t>(r);
  ranked = texts.size() <= MAX_RANKED_DOMAINS;
  // Sorted, a text followed by "-" that begins any other begins the next one.
  for (std::size_t r = 1; ranked && r < byRank.size(); ++r)
    ranked = !beginsDashed(texts[byRank[r - 1]], texts[byRank[r]]);
}

std::size_t IdmapDomains::find(std::string_view text) const {
  const auto at = std::lower_bound(byRank.begin(), byRank.end(), text, [this](std::uint32_t i, std::string_view t) {
    return compareDashed(texts[i], t) < 0;
  });
  return at != byRank.end() && texts[*at] == text ? *at : texts.size();
}

std::uint64_t IdmapTable::orderOf(const Slot& slot) const {
  if (!sidKeyed_) return textOrder(slot.number);
  return std::uint64_t{domains_->rank[slot.domain & DOMAIN_MASK]} << NUMBER_ORDER_BITS | textOrder(slot.rid);
}

std::string_view IdmapTable::keyText(const Slot& slot, std::string& scratch) const {
  if (slot.domain == TEXTS) return texts_[slot.number].first;
  scratch.clear();
  if (sidKeyed_) {
    scratch.append(domains_->texts[slot.domain & DOMAIN_MASK]).push_back('-');
    appendDecimal(scratch, slot.rid);
  } else {
    appendDecimal(scratch, slot.number);
  }
  return scratch;
}

void IdmapTable::appendValue(const Slot& slot, std::string& out) const {
  if (slot.domain == TEXTS) {
    out.append(texts_[slot.number].second);
  } else if (sidKeyed_) {
    out.append((slot.domain & GID_FLAG) != 0 ? "GID " : "UID ");
    appendDecimal(out, slot.number);
  } else {
    out.append(domains_->texts[slot.domain]).push_back('-');
    appendDecimal(out, slot.rid);
  }
}

std::string IdmapTable::key(std::size_t i) const {
  std::string text;
  const std::string_view key = keyText(slots_[i], text);
  if (key.data() != text.data()) text.assign(key);
  return text;
}

std::string IdmapTable::value(std::size_t i) const {
  std::string text;
  appendValue(slots_[i], text);
  return text;
}

IdmapTable::Probe IdmapTable::probeOf(std::string_view key) const {
  Probe probe;
  probe.text = key;
  std::uint32_t number = 0;
  if (!sidKeyed_) {
    probe.numbered = decimalNumber(key, number);
    if (probe.numbered) probe.order = textOrder(number);
    return probe;
  }
  std::string_view domain;
  if (!domains_ || !domains_->ranked || !splitSid(key, domain, number)) return probe;
  const std::size_t at = domains_->find(domain);
  if (at == domains_->texts.size()) return probe;
  probe.numbered = true;
  probe.order = std::uint64_t{domains_->rank[at]} << NUMBER_ORDER_BITS | textOrder(number);
  return probe;
}

int IdmapTable::compare(const Slot& slot, const Probe& probe, std::string& scratch) const {
  if (probe.numbered && slot.domain != TEXTS) {
    const std::uint64_t order = orderOf(slot);
    return order < probe.order ? -1 : order == probe.order ? 0 : 1;
  }
  return keyText(slot, scratch).compare(probe.text);
}

IdmapTable::const_iterator IdmapTable::find(std::string_view key) const {
  const Probe probe = probeOf(key);
  std::string scratch;
  const auto at = std::lower_bound(slots_.begin(), slots_.end(), probe, [&](const Slot& slot, const Probe& wanted) {
    return compare(slot, wanted, scratch) < 0;
  });
  if (at == slots_.end() || compare(*at, probe, scratch) != 0) return end();
  return const_iterator(this, static_cast<std::size_t>(at - slots_.begin()));
}

std::string IdmapTable::at(std::string_view key) const {
  const const_iterator found = find(key);
  if (found == end()) throw std::out_of_range("no idmap entry " + std::string(key));
  return value(found.index());
}

void IdmapTable::merge(IdmapTable&& added) {
  if (added.empty()) return;
  if (empty()) {
    *this = std::move(added);
    return;
  }
  // Both tables' SIDs in one list of domains.
  auto domains = std::make_shared<IdmapDomains>();
  if (domains_) *domains = *domains_;
  std::vector<std::uint32_t> remap;
  if (added.domains_) {
    for (const std::string& text : added.domains_->texts) {
      const std::size_t at = domains->find(text);
      if (at == domains->texts.size()) domains->texts.push_back(text);
      remap.push_back(static_cast<std::uint32_t>(at));
    }
  }
  domains->order();
  for (Slot& slot : added.slots_)
    if (slot.domain != TEXTS) slot.domain = remap[slot.domain & DOMAIN_MASK] | (slot.domain & GID_FLAG);
  domains_ = domains;
  added.domains_ = domains;

  std::vector<Slot> slots;
  std::vector<Entry> texts;
  slots.reserve(slots_.size() + added.slots_.size());
  auto take = [&slots, &texts](IdmapTable& from, Slot slot) {
    if (slot.domain == TEXTS) {
      texts.push_back(std::move(from.texts_[slot.number]));
      slot.number = static_cast<std::uint32_t>(texts.size() - 1);
    }
    slots.push_back(slot);
  };
  std::string scratch;
  std::string addedScratch;
  std::size_t mine = 0;
  std::size_t theirs = 0;
  while (mine < slots_.size() && theirs < added.slots_.size()) {
    const Slot& a = slots_[mine];
    const Slot& b = added.slots_[theirs];
    int order;
    if (a.domain != TEXTS && b.domain != TEXTS && numbersOrder()) {
      const std::uint64_t orderA = orderOf(a);
      const std::uint64_t orderB = orderOf(b);
      order = orderA < orderB ? -1 : orderA == orderB ? 0 : 1;
    } else {
      order = keyText(a, scratch).compare(added.keyText(b, addedScratch));
    }
    if (order < 0) {
      take(*this, slots_[mine++]);
    } else {
      if (order == 0) ++mine;  // replaced
      take(added, added.slots_[theirs++]);
    }
  }
  for (; mine < slots_.size(); ++mine) take(*this, slots_[mine]);
  for (; theirs < added.slots_.size(); ++theirs) take(added, added.slots_[theirs]);
  slots_ = std::move(slots);
  texts_ = std::move(texts);
}

bool operator==(const IdmapTable& a, const IdmapTable& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.key(i) != b.key(i) || a.value(i) != b.value(i)) return false;
  return true;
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

void IdmapBatch::SlotLog::push(const Slot& slot) {
  if ((size_ >> CHUNK_BITS) == chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(CHUNK));
  chunks_[size_ >> CHUNK_BITS][size_ & (CHUNK - 1)] = slot;
  ++size_;
}

void IdmapBatch::SlotLog::clear() {
  chunks_.clear();
  size_ = 0;
}

IdmapBatch::IdmapBatch() : domains_(std::make_shared<IdmapDomains>()) {}
IdmapBatch::~IdmapBatch() = default;

std::uint32_t IdmapBatch::domainOf(std::string_view text) {
  // Records of one domain follow one another in most databases.
  if (lastDomain_ != IdmapTable::TEXTS && domains_->texts[lastDomain_] == text) return lastDomain_;
  const auto found = domainIndex_.find(text);
  if (found != domainIndex_.end()) return lastDomain_ = found->second;
  if (domains_->texts.size() >= IdmapTable::DOMAIN_MASK) return IdmapTable::TEXTS;
  lastDomain_ = static_cast<std::uint32_t>(domains_->texts.size());
  domains_->texts.emplace_back(text);
  domainIndex_.emplace(text, lastDomain_);
  return lastDomain_;
}

void IdmapBatch::add(const IdmapRecord& record) {
  if (record.map == IdmapMap::None) return;
  Pending& pending = pending_[slot(record.map)];
  Slot kept{};
  std::string_view domain;
  std::uint32_t rid = 0;
  std::uint32_t number = 0;
  bool gid = false;
  const std::string_view sid = record.map == IdmapMap::SidToId ? record.key : record.value;
  bool numbered;
  if (record.sidDomainLength != 0) {
    domain = sid.substr(0, record.sidDomainLength);
    rid = record.sidRid;
    numbered = true;
  } else {
    numbered = splitSid(sid, domain, rid);
  }
  numbered = numbered &&
             (record.map == IdmapMap::SidToId ? idValue(record.value, number, gid) : decimalNumber(record.key, number));
  const std::uint32_t domainIndex = numbered ? domainOf(domain) : IdmapTable::TEXTS;
  if (domainIndex != IdmapTable::TEXTS) {
    kept = Slot{number, rid, domainIndex | (gid ? IdmapTable::GID_FLAG : 0)};
  } else {
    kept = Slot{static_cast<std::uint32_t>(pending.texts.size()), 0, IdmapTable::TEXTS};
    pending.texts.emplace_back(record.key, record.value);
  }
  pending.slots.push(kept);
}

IdmapTable IdmapBatch::build(Pending& pending, bool sidKeyed) const {
  IdmapTable table;
  table.sidKeyed_ = sidKeyed;
  table.domains_ = domains_;
  const std::size_t count = pending.slots.size();
  if (count == 0) return table;
  // The records kept as numbers are sorted by numbers; the others, few in a database winbind
  // wrote, by their key texts. Both keep traversal order among equal keys.
  std::vector<Numbered> numbered;
  std::vector<std::pair<std::string, std::uint32_t>> texted;
  numbered.reserve(count);
  const bool byNumbers = table.numbersOrder();
  std::string scratch;
  for (std::size_t i = 0; i < count; ++i) {
    const Slot& slot = pending.slots[i];
    const auto record = static_cast<std::uint32_t>(i);
    if (slot.domain == IdmapTable::TEXTS)
      texted.emplace_back(pending.texts[slot.number].first, record);
    else if (byNumbers)
      numbered.push_back({table.orderOf(slot), record});
    else
      texted.emplace_back(table.keyText(slot, scratch), record);
  }
  sortByOrder(numbered);
  std::sort(texted.begin(), texted.end());
  // Of records with the same key the last one wins, as it would if each were stored at once.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    if (i + 1 < numbered.size() && numbered[i + 1].order == numbered[i].order) continue;
    numbered[kept++] = numbered[i];
  }
  numbered.resize(kept);
  kept = 0;
  for (std::size_t i = 0; i < texted.size(); ++i) {
    if (i + 1 < texted.size() && texted[i + 1].first == texted[i].first) continue;
    if (kept != i) texted[kept] = std::move(texted[i]);
    ++kept;
  }
  texted.resize(kept);

  auto take = [&pending, &table](std::uint32_t record) {
    Slot slot = pending.slots[record];
    if (slot.domain == IdmapTable::TEXTS) {
      table.texts_.push_back(std::move(pending.texts[slot.number]));
      slot.number = static_cast<std::uint32_t>(table.texts_.size() - 1);
    }
    table.slots_.push_back(slot);
  };
  table.slots_.reserve(numbered.size() + texted.size());
  std::size_t text = 0;
  for (const Numbered& entry : numbered) {
    if (text == texted.size()) {
      take(entry.record);
      continue;
    }
    const std::string_view key = table.keyText(pending.slots[entry.record], scratch);
    while (text < texted.size() && texted[text].first < key) take(texted[text++].second);
    if (text < texted.size() && texted[text].first == key) {
      // The same key kept both ways: the later record wins.
      take(std::max(texted[text++].second, entry.record));
      continue;
    }
    take(entry.record);
  }
  for (; text < texted.size(); ++text) take(texted[text].second);
  return table;
}

void IdmapBatch::fill(IdmapTable& uidToSid, IdmapTable& gidToSid, IdmapTable& sidToId) {
  domains_->order();
  for (IdmapMap map : {IdmapMap::UidToSid, IdmapMap::GidToSid, IdmapMap::SidToId}) {
    Pending& pending = pending_[slot(map)];
    IdmapTable built = build(pending, map == IdmapMap::SidToId);
    pending.slots.clear();
    pending.texts.clear();
    IdmapTable& table = map == IdmapMap::UidToSid ? uidToSid : map == IdmapMap::GidToSid ? gidToSid : sidToId;
    table.merge(std::move(built));
  }
  // The tables keep the list of domains; later records start a new one.
  domains_ = std::make_shared<IdmapDomains>();
  domainIndex_.clear();
  lastDomain_ = IdmapTable::TEXTS;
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
