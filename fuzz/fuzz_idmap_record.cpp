// The classification of winbind idmap records on any key and value bytes, and the batched
// storing of a traversal's records, which must give the same maps as storing each at once;
// every record a map takes holds texts that the export can read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/idexport/idmap_scan.h"
#include "support/sid.h"

namespace {

using Map = std::map<std::string, std::string>;

bool within(std::string_view view, const std::vector<unsigned char>& bytes) {
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  return view.data() >= begin && view.data() + view.size() <= begin + bytes.size();
}

// The stored bytes less a terminating zero byte, when there is one.
std::size_t textSize(const std::vector<unsigned char>& bytes) {
  return !bytes.empty() && bytes.back() == 0 ? bytes.size() - 1 : bytes.size();
}

bool sidReads(std::string_view text) {
  try {
    kivo::SID sid{std::string(text)};
  } catch (const kivo::InvalidSidException&) {
    return false;
  }
  return true;
}

void checkRecord(const idexport::IdmapRecord& record, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& value) {
  if (textSize(key) == 0) FUZZ_CHECK(record.map == idexport::IdmapMap::None && record.defect == nullptr);
  if (record.defect != nullptr) FUZZ_CHECK(record.map == idexport::IdmapMap::None);
  // The scan's SID test agrees with kivo::SID, which the export reads the texts with.
  const std::string_view valueText(reinterpret_cast<const char*>(value.data()), textSize(value));
  FUZZ_CHECK(idexport::isSidText(valueText) == sidReads(valueText));
  if (record.map == idexport::IdmapMap::None) return;
  // The texts are views into the stored bytes, without a terminating zero byte.
  FUZZ_CHECK(!record.key.empty() && within(record.key, key));
  FUZZ_CHECK(record.key.data() + record.key.size() == reinterpret_cast<const char*>(key.data()) + textSize(key));
  FUZZ_CHECK(record.value.data() == reinterpret_cast<const char*>(value.data()));
  FUZZ_CHECK(record.value.size() == textSize(value));
  // A UID or GID key loses its four-character prefix as well, and maps to a SID; a SID key maps
  // to "UID n" or "GID n", which the export reads from the fifth character on.
  if (record.map == idexport::IdmapMap::SidToId) {
    FUZZ_CHECK(record.key.size() == textSize(key));
    FUZZ_CHECK(sidReads(record.key));
    FUZZ_CHECK(record.value.size() > 4);
  } else {
    FUZZ_CHECK(record.key.size() == textSize(key) - 4);
    FUZZ_CHECK(sidReads(record.value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The input: one byte telling after how many records the batch is filled part-way (a batch
  // must be usable again after a fill), then records as [key length][key][value length][value].
  const std::size_t fillAfter = data[0];
  std::vector<std::vector<unsigned char>> keys;
  std::vector<std::vector<unsigned char>> values;
  std::size_t at = 1;
  auto take = [&]() {
    std::size_t length = 0;
    if (at < size) {
      length = data[at];
      ++at;
      length = std::min(length, size - at);
    }
    std::vector<unsigned char> bytes(data + at, data + at + length);
    at += length;
    return bytes;
  };
  while (at < size) {
    keys.push_back(take());
    values.push_back(take());
  }

  Map direct[3];
  idexport::IdmapTable batched[3];
  idexport::IdmapBatch batch;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == fillAfter) batch.fill(batched[0], batched[1], batched[2]);
    const idexport::IdmapRecord record =
        idexport::classifyIdmapRecord(keys[i].data(), keys[i].size(), values[i].data(), values[i].size());
    checkRecord(record, keys[i], values[i]);
    batch.add(record);
    if (record.map != idexport::IdmapMap::None)
      direct[static_cast<int>(record.map) - 1].insert_or_assign(std::string(record.key), std::string(record.value));
  }
  batch.fill(batched[0], batched[1], batched[2]);
  for (int m = 0; m < 3; ++m)
    FUZZ_CHECK(batched[m].size() == direct[m].size() &&
               std::equal(batched[m].begin(), batched[m].end(), direct[m].begin(),
                          [](const auto& b, const auto& d) { return b.first == d.first && b.second == d.second; }));
  return 0;
}
