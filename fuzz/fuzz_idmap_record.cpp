// The classification of winbind idmap records on any key and value bytes, and the batched
// storing of a traversal's records, which must give the same maps as storing each at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/idexport/idmap_scan.h"

namespace {

using Map = std::map<std::string, std::string>;

bool within(std::string_view view, const std::vector<unsigned char>& bytes) {
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  return view.data() >= begin && view.data() + view.size() <= begin + bytes.size();
}

void checkRecord(const idexport::IdmapRecord& record, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& value) {
  if (key.size() < 2 || value.size() < 2) FUZZ_CHECK(record.map == idexport::IdmapMap::None);
  if (record.map == idexport::IdmapMap::None) return;
  // The texts are views into the stored bytes, without the terminating byte.
  FUZZ_CHECK(!record.key.empty() && within(record.key, key));
  FUZZ_CHECK(record.key.data() + record.key.size() == reinterpret_cast<const char*>(key.data()) + key.size() - 1);
  FUZZ_CHECK(record.value.data() == reinterpret_cast<const char*>(value.data()));
  FUZZ_CHECK(record.value.size() == value.size() - 1);
  // A UID or GID key loses its four-character prefix as well.
  const std::size_t prefix = record.map == idexport::IdmapMap::SidToId ? 0 : 4;
  FUZZ_CHECK(record.key.size() == key.size() - 1 - prefix);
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
  Map batched[3];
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
  for (int m = 0; m < 3; ++m) FUZZ_CHECK(batched[m] == direct[m]);
  return 0;
}
