// The ID export's pure logic: idmap record classification and the scan into the maps, the
// export lines and the choices behind their fields, and the home-directory listings.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup/idexport/export_lines.h"
#include "setup/idexport/export_run.h"
#include "setup/idexport/home_dirs.h"
#include "setup/idexport/idmap_scan.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/forwarding_file_system.h"
#include "support/logger.h"
#include "support/path.h"
#include "support/programs.h"
#include "support/sid.h"
#include "tests/unit/fake_file_system.h"
#include "tests/unit/scratch_dir.h"

namespace {

// The run an export test's ExportRun belongs to: its own parameters, on the machine's file system.
struct ExportTestRun {
  SetupParams params;
  Run run{params, kivo::systemFileSystem(), kivo::systemPrograms()};
};

// An export run of its own, its parameters set by the test.
class SambaExport : private ExportTestRun, public idexport::ExportRun {
 public:
  SambaExport() : ExportTestRun(), idexport::ExportRun(ExportTestRun::run) {}
  using ExportTestRun::params;
};

using namespace std::string_literals;
using idexport::IdmapMap;
using Map = std::map<std::string, std::string>;

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Map asMap(const idexport::IdmapTable& table) {
  Map map;
  for (const auto& [key, value] : table) map.emplace(key, value);
  return map;
}

// A table of SID records (map keys and values as the scan takes them).
idexport::IdmapTable tableOf(const Map& map) {
  idexport::IdmapBatch batch;
  for (const auto& [key, value] : map) batch.add({IdmapMap::SidToId, key, value, nullptr});
  idexport::IdmapTable uids, gids, sids;
  batch.fill(uids, gids, sids);
  return sids;
}

const char* mapName(IdmapMap map) {
  switch (map) {
    case IdmapMap::UidToSid:
      return "uidToSid";
    case IdmapMap::GidToSid:
      return "gidToSid";
    case IdmapMap::SidToId:
      return "sidToId";
    case IdmapMap::None:
      break;
  }
  return "none";
}

TEST(IdmapRecord, ClassifiedByKeyWithATerminatingZeroByteDropped) {
  const std::string sid = "S-1-5-21-1-2-3-604\0"s;
  struct Case {
    std::string key, value;
    IdmapMap map;
    std::string mapKey, mapValue;
  };
  const Case cases[] = {
      {"UID 500\0"s, sid, IdmapMap::UidToSid, "500", "S-1-5-21-1-2-3-604"},
      {"GID 501\0"s, sid, IdmapMap::GidToSid, "501", "S-1-5-21-1-2-3-604"},
      {"S-1-5-21-1-2-3-513\0"s, "GID 501\0"s, IdmapMap::SidToId, "S-1-5-21-1-2-3-513", "GID 501"},
      {"uid 5\0"s, sid, IdmapMap::UidToSid, "5", "S-1-5-21-1-2-3-604"},
      {"Gid 0501\0"s, sid, IdmapMap::GidToSid, "0501", "S-1-5-21-1-2-3-604"},
      {"S-1-5-21-1-2-3-513\0"s, "gId 7\0"s, IdmapMap::SidToId, "S-1-5-21-1-2-3-513", "gId 7"},
      // The ID part is cut by position, whatever precedes "UID".
      {" UID 7\0"s, sid, IdmapMap::UidToSid, " 7", "S-1-5-21-1-2-3-604"},
      // A key that holds "GID" and begins like a SID is taken by the earlier row.
      {"S-1-GID-9\0"s, sid, IdmapMap::GidToSid, "GID-9", "S-1-5-21-1-2-3-604"},
      // Without a terminating zero byte every stored byte is text.
      {"UID 100123"s, sid, IdmapMap::UidToSid, "100123", "S-1-5-21-1-2-3-604"},
      {"UID 100123"s, "S-1-5-21-1-2-3-604"s, IdmapMap::UidToSid, "100123", "S-1-5-21-1-2-3-604"},
      {"S-1-5-21-1-2-3-513"s, "GID 501"s, IdmapMap::SidToId, "S-1-5-21-1-2-3-513", "GID 501"},
      {"S-1-5-21-1-2-3-513\0"s, "GID 10"s, IdmapMap::SidToId, "S-1-5-21-1-2-3-513", "GID 10"},
      {"#UID 5\0"s, sid, IdmapMap::None, "", ""},
      {";GID 5\0"s, sid, IdmapMap::None, "", ""},
      {"s-1-5-21-1\0"s, "UID 5\0"s, IdmapMap::None, "", ""},
      {"IDMAP_VERSION\0"s, "\x02\0\0\0"s, IdmapMap::None, "", ""},
      {"USER HWM\0"s, "\x10\x27\0\0"s, IdmapMap::None, "", ""},
      {"GROUP HWM\0"s, "\x10\x27\0\0"s, IdmapMap::None, "", ""},
      {""s, sid, IdmapMap::None, "", ""},
      {"\0"s, sid, IdmapMap::None, "", ""},
  };
  for (const Case& c : cases) {
    const idexport::IdmapRecord record =
        idexport::classifyIdmapRecord(bytes(c.key), c.key.size(), bytes(c.value), c.value.size());
    SCOPED_TRACE("key \"" + c.key + "\" (" + std::to_string(c.key.size()) + " bytes), value (" +
                 std::to_string(c.value.size()) + " bytes)");
    EXPECT_STREQ(mapName(record.map), mapName(c.map));
    EXPECT_EQ(record.defect, nullptr) << record.defect;
    if (c.map == IdmapMap::None) continue;
    EXPECT_EQ(record.key, c.mapKey);
    EXPECT_EQ(record.value, c.mapValue);
  }
}

// A record that its key marks as a mapping but that cannot be one is taken by no map, with the
// reason the warning gives.
TEST(IdmapRecord, MalformedMappingsAreTakenByNoMapWithTheirDefect) {
  const std::string sid = "S-1-5-21-1-2-3-604\0"s;
  const std::pair<std::string, std::string> records[] = {
      {"UID \0"s, sid},
      {"GID\0"s, sid},
      {"UID 500\0"s, "S-1-5-21-1-2-3-60x\0"s},
      {"UID 500\0"s, "S-1-5-21-1-2-3-604\0junk\0"s},  // a zero byte within the text
      {"GID 501\0"s, "S-1-5-21-99999999999-2\0"s},
      {"UID 5\0"s, ""s},
      {"UID 5\0"s, "\0"s},
      {"S-1-5-21-x\0"s, "GID 1\0"s},
      {"S-1-5-21-1\xC3\xA9\0"s, "UID 2\0"s},
      {"S-\0"s, "UID 2\0"s},
      {"S-1-5-21-1-2-3-513\0"s, "GID\0"s},
      {"S-1-5-21-1-2-3-513\0"s, "GID \0"s},
      {"S-1-5-21-1-2-3-513\0"s, "GID 50x1\0"s},
      {"S-1-5-21-1-2-3-513\0"s, "XID 501\0"s},
      {"S-1-5-21-1-2-3-513\0"s, "S-1-5-21-1-2-3-604\0"s},
      {"S-1-5-21-1-2-3-513\0"s, "\0"s},
  };
  for (const auto& [key, value] : records) {
    const idexport::IdmapRecord record =
        idexport::classifyIdmapRecord(bytes(key), key.size(), bytes(value), value.size());
    SCOPED_TRACE("key \"" + key + "\", value \"" + value + "\"");
    EXPECT_STREQ(mapName(record.map), "none");
    EXPECT_NE(record.defect, nullptr);
  }
}

// The scan's SID test and kivo::SID, which the export reads the texts with, agree.
TEST(IdmapRecord, SidTextsAreThoseKivoSidReads) {
  const char* const texts[] = {
      "S-1-5-21-1-2-3-604", "S-1-5", "S-1-0x00000000000F-7", "S-1-0XaBcDeF-7", "S-255-5-1", "S-001-5-1",
      "S-1-281474976710655-4294967295", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
      // and what it does not read
      "", "S", "S-", "S-1", "S-1-", "S-1-5-", "S--5-1", "s-1-5-1", "S-256-5-1", "S-1-281474976710656-1",
      "S-1-0x1000000000000-1", "S-1-0x-1", "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      "S-1-5-+1", "S-1-5- 1", "S-1-5-1 ", "S-1-5-0x1", "UID 5"};
  for (const std::string text : texts) {
    bool read = true;
    try {
      kivo::SID sid(text);
    } catch (const kivo::InvalidSidException&) {
      read = false;
    }
    EXPECT_EQ(idexport::isSidText(text), read) << "\"" << text << "\"";
  }
  EXPECT_FALSE(idexport::isSidText("S-1-5-21\0"s));
}

TEST(IdmapRecord, KeysAreShownAsTdbdumpShowsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"S-1-5-21-x\0"s, "S-1-5-21-x"},
      {"S-1-5-21-x"s, "S-1-5-21-x"},
      {"UID \"5\"\\\n\x01\xC3\xA9\0"s, "UID \\225\\22\\5C\\0A\\01\\C3\\A9"},
      {"a\0b\0"s, "a\\00b"},
      {std::string(150, 'S'), std::string(100, 'S') + "..."},
  };
  for (const auto& [key, shown] : cases) EXPECT_EQ(idexport::showKey(bytes(key), key.size()), shown) << key;
}

// Keeps the scan's log lines and warnings out of the machine's syslog while a test runs.
class QuietLogger {
 public:
  QuietLogger()
      : logger_(kivo::Logger::GetLogger("samba.setup")), level_(logger_->level()), memory_(logger_->memoryLevel()) {
    logger_->setLevel(INT_MAX);
    logger_->setMemoryLevel(INT_MAX);
  }
  ~QuietLogger() {
    logger_->setLevel(level_);
    logger_->setMemoryLevel(memory_);
  }
  QuietLogger(const QuietLogger&) = delete;
  QuietLogger& operator=(const QuietLogger&) = delete;

 private:
  kivo::LoggerPtr logger_;
  int level_, memory_;
};

struct StoredRecord {
  std::string key, value;
};

// Hands each record to the setup object as one traversal step, the way libtdb does.
void traverse(SambaExport& setup, const std::vector<StoredRecord>& records) {
  for (const StoredRecord& r : records) {
    kivo::traverse_control control{};
    control.callback = GenExportFilesCallback;
    control.context = static_cast<idexport::ExportRun*>(&setup);
    control.key = bytes(r.key);
    control.keySize = r.key.size();
    control.value = bytes(r.value);
    control.valueSize = r.value.size();
    EXPECT_EQ(control.callback(&control), 0);
  }
}

TEST(IdmapScan, EachRecordLandsInItsMapInByteOrderAndTheLastValueWins) {
  const QuietLogger quiet;
  SambaExport setup;
  traverse(setup, {{"UID 500\0"s, "S-1-5-21-1-2-3-604\0"s},
                   {"GID 501\0"s, "S-1-5-21-1-2-3-513\0"s},
                   {"S-1-5-21-1-2-3-513\0"s, "GID 501\0"s}});
  EXPECT_EQ(asMap(setup.uidToSid), (Map{{"500", "S-1-5-21-1-2-3-604"}}));
  EXPECT_EQ(asMap(setup.gidToSid), (Map{{"501", "S-1-5-21-1-2-3-513"}}));
  EXPECT_EQ(asMap(setup.sidToId), (Map{{"S-1-5-21-1-2-3-513", "GID 501"}}));

  traverse(setup, {{"UID 200\0"s, "S-1-5-21-1-2-3-2\0"s},
                   {"UID 1000\0"s, "S-1-5-21-1-2-3-1\0"s},
                   {"uid 500\0"s, "S-1-5-21-1-2-3-605\0"s}});
  std::vector<std::string> order;
  for (const auto& entry : setup.uidToSid) order.emplace_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"1000", "200", "500"}));
  EXPECT_EQ(setup.uidToSid.at("500"), "S-1-5-21-1-2-3-605");
}

// One malformed record costs only itself: it is named in a warning on standard error, and every
// other record reaches its map, whether the records come one by one or from a database.
TEST(IdmapScan, MalformedRecordsAreNamedAndSkippedAndTheRestIsRead) {
  const QuietLogger quiet;
  const std::vector<StoredRecord> records = {
      {"UID 500\0"s, "S-1-5-21-1-2-3-604\0"s}, {"UID 501\0"s, "S-1-5-21-1-2-3-6O5\0"s},
      {"S-1-5-21-1-2-3-604\0"s, "UID 500\0"s}, {"S-1-5-21-1-2-3-x\0"s, "UID 501\0"s},
      {"S-1-5-21-1-2-3-513\0"s, "GID\0"s},     {"GID 513"s, "S-1-5-21-1-2-3-513"s},
      {"IDMAP_VERSION\0"s, "\x02\0\0\0"s},
  };
  const std::string warnings =
      "Warning: skipped the idmap record \"UID 501\": the value is not a SID.\n"
      "Warning: skipped the idmap record \"S-1-5-21-1-2-3-x\": the key is not a SID.\n"
      "Warning: skipped the idmap record \"S-1-5-21-1-2-3-513\": the value is not \"UID\" or \"GID\" and an ID.\n";
  const Map uids{{"500", "S-1-5-21-1-2-3-604"}};
  const Map gids{{"513", "S-1-5-21-1-2-3-513"}};
  const Map sids{{"S-1-5-21-1-2-3-604", "UID 500"}};

  SambaExport oneByOne;
  testing::internal::CaptureStderr();
  traverse(oneByOne, records);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warnings);
  EXPECT_EQ(asMap(oneByOne.uidToSid), uids);
  EXPECT_EQ(asMap(oneByOne.gidToSid), gids);
  EXPECT_EQ(asMap(oneByOne.sidToId), sids);

  tessary_test::ScratchDir dir;
  const std::string path = dir / "winbindd_idmap.tdb";
  {
    kivo::LibTdbSo db("");
    ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
    for (const StoredRecord& r : records) ASSERT_EQ(db.write(r.key, r.value.data(), r.value.size()), 0);
  }
  SetupParams params;  // no user or group file: the scan alone
  params.tdbFile = path;
  SambaExport scanned;
  scanned.params = params;
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(scanned.genExportFiles(false));
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* line : {"UID 501\"", "S-1-5-21-1-2-3-x\"", "S-1-5-21-1-2-3-513\""})
    EXPECT_NE(err.find(std::string("Warning: skipped the idmap record \"") + line), std::string::npos)
        << line << " in\n"
        << err;
  EXPECT_EQ(asMap(scanned.uidToSid), uids);
  EXPECT_EQ(asMap(scanned.gidToSid), gids);
  EXPECT_EQ(asMap(scanned.sidToId), sids);
}

TEST(IdmapScan, ExtractIdCutsTheFirstFourCharacters) {
  SambaExport setup;
  EXPECT_EQ(setup.extractID("GID 501"), "501");
  EXPECT_EQ(setup.extractID("UID 0042"), "0042");
  EXPECT_EQ(setup.extractID("GID "), "");
  EXPECT_THROW(setup.extractID("GID"), std::out_of_range);
}

// Records of every kind, with keys repeated under other spellings, prefixes of one another,
// bytes above 0x7F and several lengths, in a scrambled order.
std::vector<StoredRecord> mixedRecords() {
  std::vector<StoredRecord> records;
  std::mt19937 random(20240601);
  const std::vector<std::string> sids = {"S-1-5-21-1-2-3-", "S-1-5-21-1-2-30-", "S-1-5-32-", "S-1-5-21-9-"};
  for (unsigned i = 0; i < 600; ++i) {
    const std::string id = std::to_string(random() % 250);
    const std::string sid = sids[random() % sids.size()] + std::to_string(random() % 3000);
    const char* prefixes[] = {"UID ", "GID ", "uid ", "gId "};
    const std::string key = prefixes[random() % 4] + id;
    records.push_back({key + '\0', sid + '\0'});
    records.push_back({sid + '\0', key + '\0'});
  }
  records.push_back({"S-1-5-21-1\0"s, "UID 1\0"s});
  records.push_back({"S-1-5-21-1\xC3\xA9\0"s, "UID 2\0"s});
  records.push_back({"S-1-5-21-1\x01\0"s, "UID 3\0"s});
  records.push_back({"UID 9\xFF\0"s, "S-1-5-21-1-2-3-9\0"s});
  records.push_back({"UID 9\0"s, "S-1-5-21-1-2-3-8\0"s});
  records.push_back({"USER HWM\0"s, "\x10\x27\0\0"s});
  std::shuffle(records.begin(), records.end(), random);
  return records;
}

TEST(IdmapScan, BatchOfATraversalFillsTheSameMapsAsStoringEachRecord) {
  const QuietLogger quiet;
  const std::vector<StoredRecord> records = mixedRecords();
  SambaExport oneByOne;
  traverse(oneByOne, records);

  idexport::IdmapBatch batch;
  for (const StoredRecord& r : records)
    batch.add(idexport::classifyIdmapRecord(bytes(r.key), r.key.size(), bytes(r.value), r.value.size()));
  idexport::IdmapTable uidToSid, gidToSid, sidToId;
  batch.fill(uidToSid, gidToSid, sidToId);

  EXPECT_EQ(uidToSid, oneByOne.uidToSid);
  EXPECT_EQ(gidToSid, oneByOne.gidToSid);
  EXPECT_EQ(sidToId, oneByOne.sidToId);
  EXPECT_GT(sidToId.size(), 500U);
}

TEST(IdmapScan, ReadsADatabaseNamedForTheExportAndRefusesOneThatIsNot) {
  const QuietLogger quiet;
  tessary_test::ScratchDir dir;
  const std::string path = dir / "other.tdb";
  {
    kivo::LibTdbSo db("");
    ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
    for (const StoredRecord& r : mixedRecords()) ASSERT_EQ(db.write(r.key, r.value.data(), r.value.size()), 0);
  }
  // Stored record by record in the order the traversal meets them.
  SambaExport expected;
  kivo::traverse_control control{};
  control.callback = GenExportFilesCallback;
  control.context = static_cast<idexport::ExportRun*>(&expected);
  ASSERT_EQ(kivo::LibTdbSo("").traverse(path, &control), 0);
  ASSERT_GT(expected.sidToId.size(), 500U);

  SetupParams params;  // no user or group file: the scan alone
  params.tdbFile = path;
  SambaExport setup;
  setup.params = params;
  setup.genExportFiles(false);
  EXPECT_EQ(setup.uidToSid, expected.uidToSid);
  EXPECT_EQ(setup.gidToSid, expected.gidToSid);
  EXPECT_EQ(setup.sidToId, expected.sidToId);

  const std::string notATdb = dir / "not-a.tdb";
  std::ofstream(notATdb) << "winbindd_idmap.tdb is not this\n";
  params.tdbFile = notATdb;
  SambaExport untouched;
  untouched.params = params;
  try {
    untouched.genExportFiles(false);
    ADD_FAILURE() << "a file that is not a tdb was read";
  } catch (const kivo::SambaSetupException& failure) {
    EXPECT_EQ(failure.rc(), 181);
    EXPECT_TRUE(std::string(failure.what()).find(notATdb + ": it is damaged or not a tdb database") !=
                std::string::npos)
        << failure.what();
  }
  EXPECT_TRUE(untouched.uidToSid.empty() && untouched.gidToSid.empty() && untouched.sidToId.empty());

  // No database at all is not a failure: there is nothing to export.
  params.tdbFile = dir / "missing.tdb";
  SambaExport nothing;
  nothing.params = params;
  EXPECT_NO_THROW(nothing.genExportFiles(false));
}

TEST(ExportLines, UserAndGroupLines) {
  EXPECT_EQ(idexport::userLine("jdoe", 500, 501, "/home/DOM/jdoe", "/bin/bash"),
            "jdoe:x:500:501:jdoe:/home/DOM/jdoe:/bin/bash\n");
  EXPECT_EQ(idexport::userLine("a", 4294967294U, 0, "/", "/bin/false"), "a:x:4294967294:0:a:/:/bin/false\n");
  EXPECT_EQ(idexport::groupLine("staff", "0501", "jdoe,asmith"), "staff:x:0501:jdoe,asmith\n");
  EXPECT_EQ(idexport::groupLine("staff", "501", ""), "staff:x:501:\n");

  const std::pair<std::string, std::string> names[] = {
      {"DOM/staff", "staff"}, {"staff", "staff"}, {"A/B/c d", "c d"}, {"DOM/", ""}, {"", ""}};
  for (const auto& [agentName, written] : names) EXPECT_EQ(idexport::groupName(agentName), written) << agentName;

  const std::pair<std::vector<std::string>, std::string> members[] = {
      {{}, ""}, {{"jdoe"}, "jdoe"}, {{"jdoe", "asmith"}, "jdoe,asmith"}, {{"", "b"}, "b"}, {{"a", ""}, "a,"}};
  for (const auto& [list, joined] : members) EXPECT_EQ(idexport::joinMembers(list), joined) << joined;
}

// Text from the agent or the database that would end a field or a line is never written: the
// entry is refused with its reason instead.
TEST(ExportLines, EntriesALineCannotCarryAreRefused) {
  using idexport::UnexportableEntry;
  const std::function<std::string()> refused[] = {
      [] { return idexport::userLine("root:x:0:0:", 500, 501, "/h", "/bin/sh"); },
      [] { return idexport::userLine("jdoe\nroot::0:0::/:/bin/sh", 500, 501, "/h", "/bin/sh"); },
      [] { return idexport::userLine(std::string("jd\0oe", 5), 500, 501, "/h", "/bin/sh"); },
      [] { return idexport::userLine("jdoe", 500, 501, "/home/DOM/jdoe:old", "/bin/sh"); },
      [] { return idexport::userLine("jdoe", 500, 501, "/h", "/bin/sh\r"); },
      [] { return idexport::userLine("jdoe", 4294967295U, 501, "/h", "/bin/sh"); },
      [] { return idexport::userLine("jdoe", 500, 4294967295U, "/h", "/bin/sh"); },
      [] { return idexport::groupLine("st:aff", "501", ""); },
      [] { return idexport::groupLine("staff", "501", "a\nb"); },
      [] { return idexport::groupLine("staff", "5:01", ""); },
      [] { return idexport::joinMembers({"a:b"}); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) EXPECT_THROW(refused[i](), UnexportableEntry) << i;
  // The agent's member texts are its own: a distinguished name is written with its commas.
  EXPECT_EQ(idexport::joinMembers({"jdoe", "CN=Gone,DC=example"}), "jdoe,CN=Gone,DC=example");

  for (const char* valid : {"0", "501", "0501", "4294967294"}) EXPECT_NO_THROW(idexport::checkIdText(valid)) << valid;
  for (const char* invalid : {"", " 500", "500 ", "abc", "-1", "4294967295", "99999999999", "5\n"})
    EXPECT_THROW(idexport::checkIdText(invalid), UnexportableEntry) << invalid;
}

// A field that a password or group file would read as something else than the directory meant:
// compat syntax or a path out of its directory. The entry is refused with its reason, the form
// the export's "Unable to find user/group" message gives; its look-alikes are written.
TEST(ExportLines, EntriesThatWouldMeanSomethingElseAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::function<std::string()> line;
    const char* reason;  // "" when the line is written
  };
  auto user = [](std::string name, std::string home, std::string shell) {
    return [=] { return idexport::userLine(name, 500, 501, home, shell); };
  };
  auto group = [](std::string name) { return [=] { return idexport::groupLine(name, "501", "jdoe"); }; };
  const Case cases[] = {
      {"a user +", user("+", "/home/DOM/x", "/bin/sh"),
       "the name \"+\" begins with \"+\", which the password and group files read as compat syntax"},
      {"a user +@staff", user("+@staff", "/home/DOM/x", "/bin/sh"),
       "the name \"+@staff\" begins with \"+\", which the password and group files read as compat syntax"},
      {"a user -jdoe", user("-jdoe", "/home/DOM/x", "/bin/sh"),
       "the name \"-jdoe\" begins with \"-\", which the password and group files read as compat syntax"},
      {"a user @ops", user("@ops", "/home/DOM/x", "/bin/sh"),
       "the name \"@ops\" begins with \"@\", which the password and group files read as compat syntax"},
      {"a user .", user(".", "/home/DOM/x", "/bin/sh"), "the name \".\" is only dots"},
      {"a user ...", user("...", "/home/DOM/x", "/bin/sh"), "the name \"...\" is only dots"},
      {"a group -@staff", group("-@staff"),
       "the name \"-@staff\" begins with \"-\", which the password and group files read as compat syntax"},
      {"a group +", group("+"),
       "the name \"+\" begins with \"+\", which the password and group files read as compat syntax"},
      {"a group @admins", group("@admins"),
       "the name \"@admins\" begins with \"@\", which the password and group files read as compat syntax"},
      {"a group ..", group(".."), "the name \"..\" is only dots"},
      {"a home that climbs", user("jdoe", "/home/EXAMPLE/../../root", "/bin/sh"),
       "the home directory \"/home/EXAMPLE/../../root\" holds a \"..\" component"},
      {"a home with ..", user("jdoe", "/home/../jdoe", "/bin/sh"),
       "the home directory \"/home/../jdoe\" holds a \"..\" component"},
      {"a home ending in ..", user("jdoe", "/home/DOM/..", "/bin/sh"),
       "the home directory \"/home/DOM/..\" holds a \"..\" component"},
      {"a home with .", user("jdoe", "/home/./jdoe", "/bin/sh"),
       "the home directory \"/home/./jdoe\" holds a \".\" component"},
      {"a home that is .", user("jdoe", "/.", "/bin/sh"), "the home directory \"/.\" holds a \".\" component"},
      {"a relative home", user("jdoe", "home/jdoe", "/bin/sh"),
       "the home directory \"home/jdoe\" is not an absolute path"},
      {"an empty home", user("jdoe", "", "/bin/sh"), "the home directory \"\" is not an absolute path"},
      {"a relative shell", user("jdoe", "/home/DOM/jdoe", "bin/sh"), "the shell \"bin/sh\" is not an absolute path"},
      {"a bare shell", user("jdoe", "/home/DOM/jdoe", "bash"), "the shell \"bash\" is not an absolute path"},
      {"an empty shell", user("jdoe", "/home/DOM/jdoe", ""), "the shell \"\" is not an absolute path"},
      // Look-alikes that mean what they say.
      {"a name with + inside", user("j+doe", "/home/DOM/j+doe", "/bin/sh"), ""},
      {"a name with dots", user("j.doe.", "/home/DOM/j.doe.", "/bin/sh"), ""},
      {"a name beginning with a dot", user(".jdoe", "/home/DOM/.jdoe", "/bin/sh"), ""},
      {"a group with - inside", group("staff-ro"), ""},
      {"a home with dotted names", user("jdoe", "/home/.../..x/x../jdoe.", "/bin/sh"), ""},
      {"a home with double slashes", user("jdoe", "//home//DOM/jdoe/", "/bin/sh"), ""},
      {"the root as home", user("jdoe", "/", "/bin/sh"), ""},
      {"a shell through ..", user("jdoe", "/home/DOM/jdoe", "/usr/../bin/sh"), ""},
  };
  // The reason the entry is refused for, "" when its line is written.
  auto refusalOf = [](const std::function<std::string()>& line) {
    try {
      line();
      return std::string();
    } catch (const idexport::UnexportableEntry& refusal) {
      return std::string(refusal.what());
    }
  };
  for (const Case& c : cases) EXPECT_EQ(refusalOf(c.line), c.reason) << c.what;
  // The text checks come first: a name that also holds a ":" is refused for that.
  EXPECT_EQ(refusalOf(group("+root:x")), "the name holds a \":\"");
  // A value shown in a reason is made printable.
  EXPECT_EQ(refusalOf(user("jdoe", "home/\xFF", "/bin/sh")),
            "the home directory \"home/\\xFF\" is not an absolute path");
}

// A member text a group line cannot carry becomes the account name the agent gives for it, or
// is left out with its reason; the others stay as they are, in their order.
TEST(ExportLines, MembersAGroupLineCannotCarryAreResolvedOrLeftOut) {
  const std::map<std::string, std::string> accounts = {{"CN=Known,DC=example", "known"},
                                                       {"CN=Odd,DC=example", "odd:name"}};
  std::vector<std::string> asked;
  std::vector<std::string> leftOut;
  const std::vector<std::string> exportable = idexport::exportableMembers(
      {"jdoe", "CN=Known,DC=example", "", "CN=Gone,DC=example", "CN=Odd,DC=example", "line\nend", "asmith"},
      [&](const std::string& text) {
        asked.push_back(text);
        const auto found = accounts.find(text);
        return found == accounts.end() ? std::string() : found->second;
      },
      [&](const std::string& text, const char* why) { leftOut.push_back(text + ": " + why); });
  EXPECT_EQ(exportable, (std::vector<std::string>{"jdoe", "known", "asmith"}));
  EXPECT_EQ(asked,
            (std::vector<std::string>{"CN=Known,DC=example", "CN=Gone,DC=example", "CN=Odd,DC=example", "line\nend"}));
  EXPECT_EQ(leftOut, (std::vector<std::string>{"CN=Gone,DC=example: the agent knows no account name for it",
                                               "CN=Odd,DC=example: its account name cannot be written",
                                               "line\nend: the agent knows no account name for it"}));
  EXPECT_EQ(idexport::joinMembers(exportable), "jdoe,known,asmith");
}

TEST(ExportLines, PrimaryGroup) {
  const idexport::IdmapTable sidToId = tableOf({{"S-1-5-21-1-2-3-513", "GID 501"}, {"S-1-5-21-9-9-9-513", "GID 0777"}});
  struct Case {
    const char* why;
    std::string nobodySetting;
    unsigned userGid;
    std::string userSid;
    unsigned expected;
  };
  const Case cases[] = {
      {"own group", "", 10000, "S-1-5-21-1-2-3-1104", 10000},
      {"nobody: the domain's Domain Users", "", 65534, "S-1-5-21-1-2-3-1104", 501},
      {"nobody in another domain", "", 65534, "S-1-5-21-9-9-9-7", 777},
      {"nobody, Domain Users never mapped", "", 65534, "S-1-5-21-4-4-4-1", 65534},
      {"the setting names nobody", "1234", 1234, "S-1-5-21-1-2-3-1104", 501},
      {"65534 is not nobody under the setting", "1234", 65534, "S-1-5-21-1-2-3-1104", 65534},
  };
  for (const Case& c : cases) {
    const unsigned nobody = idexport::nobodyGid(c.nobodySetting);
    EXPECT_EQ(idexport::primaryGroup(c.userGid, nobody, kivo::SID(c.userSid), sidToId), c.expected) << c.why;
  }
  EXPECT_EQ(idexport::nobodyGid(""), 65534U);
  EXPECT_EQ(idexport::nobodyGid(" 99"), 99U);
  EXPECT_THROW(
      idexport::primaryGroup(65534, 65534, kivo::SID("S-1-5-21-1-2-3-1"), tableOf({{"S-1-5-21-1-2-3-513", "GID"}})),
      std::out_of_range);
}

TEST(ExportLines, HomeDirectoryTemplateSegments) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},          {"%D", "/DOM"},          {"%U", "/jdoe"},
                                                       {"home", "/home"}, {"home_%U", "/home_%U"}, {"%d", "/%d"}};
  for (const auto& [segment, expanded] : cases)
    EXPECT_EQ(idexport::expandSegment(segment, "jdoe", "DOM"), expanded) << segment;
}

TEST(HomeDirectories, FirstEntryOfEachOwnerInListingOrder) {
  idexport::DirectoryOwners owners;
  owners.add("/home/DOM/zeta", 500);
  owners.add("/home/DOM/alpha", 500);
  owners.add("/home/DOM/beta", 600);
  ASSERT_NE(owners.firstOwnedBy(500), nullptr);
  EXPECT_EQ(*owners.firstOwnedBy(500), "/home/DOM/zeta");
  EXPECT_EQ(*owners.firstOwnedBy(600), "/home/DOM/beta");
  EXPECT_EQ(owners.firstOwnedBy(700), nullptr);
}

TEST(HomeDirectories, ListedOnceWithOwnersAndFailuresKeptForEveryQuestion) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving entries other owners needs root";
  tessary_test::ScratchDir dir;
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "b").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((dir / "d").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::symlink((dir / "b").c_str(), (dir / "link-to-b").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
  // The owner's first entry is the first of b, d and link-to-b (links are followed) in listing order.
  std::string expected;
  DIR* listing = ::opendir(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (expected.empty() && (name == "b" || name == "d" || name == "link-to-b")) expected = dir / name;
  }
  ::closedir(listing);

  idexport::HomeDirListings listings(kivo::systemFileSystem());
  const idexport::DirectoryOwners& owners = listings.of(dir.path());
  ASSERT_NE(owners.firstOwnedBy(4242), nullptr);
  EXPECT_EQ(*owners.firstOwnedBy(4242), expected);
  EXPECT_EQ(owners.firstOwnedBy(4343), nullptr);

  // A later entry is not seen: the directory was listed once for the whole export.
  ASSERT_EQ(::mkdir((dir / "e").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "e").c_str(), 4343, 4343), 0);
  EXPECT_EQ(listings.of(dir.path()).firstOwnedBy(4343), nullptr);

  const std::pair<std::string, std::string> failures[] = {{dir / "missing", ": No such directory"},
                                                          {dir / "file", ": Failed to open"}};
  std::ofstream(dir / "file").flush();
  for (const auto& [path, reason] : failures) {
    const idexport::DirectoryOwners& failed = listings.of(path);
    for (int question = 0; question < 2; ++question) {
      try {
        failed.firstOwnedBy(0);
        ADD_FAILURE() << path << " gave no failure";
      } catch (const kivo::KIVOException& failure) {
        EXPECT_EQ(std::string(failure.what()), path + reason);
      }
    }
  }
}

// Entries kept as numbers and entries kept as texts make one table in text order: IDs that
// sort differently as numbers and as texts, keys kept both ways (the later record wins either
// way), SIDs of domains whose texts begin one another, and look-ups of each key.
TEST(IdmapTable, EntriesKeptAsNumbersOrAsTextsInOneTextOrder) {
  const std::vector<std::pair<std::string, std::string>> uidRecords = {
      {"10", "S-1-5-21-1-2-3-7"},     {"2", "S-1-5-21-1-2-3-8"},
      {"100", "S-1-5-21-1-2-30-9"},   {"0", "S-1-5-21-1-2-3-0"},
      {"0501", "S-1-5-21-1-2-3-501"}, {"501", "S-1-5-21-1-2-3-0501"},
      {"501", "S-1-5-21-1-2-3-502"},  {"4294967295", "S-1-5-32-544"},
      {"4294967296", "S-1-5-32-545"}, {"7", "S-1-5-32-0x1"},
      {"7", "S-1-5-21-9-1"},          {"8", "S-1-5-21-9-1"},
      {"8", "S-1-5-21-9-01"},         {"1", "S-1-5-21-1-2-3-4294967295"}};
  const std::vector<std::pair<std::string, std::string>> sidRecords = {
      {"S-1-5-21-1-2-3-513", "GID 501"}, {"S-1-5-21-1-2-30-513", "GID 502"}, {"S-1-5-21-1-2-3-0513", "GID 503"},
      {"S-1-5-21-1-2-3-2", "UID 7"},     {"S-1-5-21-1-2-3-10", "gid 8"},     {"S-1-5-21-1-2-3-10", "UID 9"},
      {"S-1-5-21-1-2-3-11", "UID 9"},    {"S-1-5-21-1-2-3-11", "GID 010"},   {"S-1-5-21-1-2-3-4-5", "UID 1"},
      {"S-1-5-21-1-2-3-4", "UID 2"},     {"S-1-5-21-1-2-3", "UID 3"},        {"S-1-5-32-544", "GID 4294967295"}};
  for (const bool unranked : {false, true}) {
    // With "S-1-5-21-1-2-3-4-5" a domain's text followed by "-" begins another's.
    const auto sids =
        unranked ? sidRecords
                 : std::vector<std::pair<std::string, std::string>>(sidRecords.begin(), sidRecords.begin() + 8);
    SCOPED_TRACE(unranked ? "domains that begin one another" : "domains that do not");
    idexport::IdmapBatch batch;
    Map uids, sidMap;
    for (const auto& [key, value] : uidRecords) {
      batch.add({IdmapMap::UidToSid, key, value, nullptr});
      uids.insert_or_assign(key, value);
    }
    for (const auto& [key, value] : sids) {
      batch.add({IdmapMap::SidToId, key, value, nullptr});
      sidMap.insert_or_assign(key, value);
    }
    idexport::IdmapTable uidToSid, gidToSid, sidToId;
    batch.fill(uidToSid, gidToSid, sidToId);
    const auto entries = [](const idexport::IdmapTable& table) {
      return std::vector<idexport::IdmapTable::Entry>(table.begin(), table.end());
    };
    EXPECT_EQ(entries(uidToSid), (std::vector<idexport::IdmapTable::Entry>(uids.begin(), uids.end())));
    EXPECT_EQ(entries(sidToId), (std::vector<idexport::IdmapTable::Entry>(sidMap.begin(), sidMap.end())));
    EXPECT_TRUE(gidToSid.empty());
    for (const auto& [key, value] : uids) EXPECT_EQ(uidToSid.at(key), value) << key;
    for (const auto& [key, value] : sidMap) EXPECT_EQ(sidToId.at(key), value) << key;
    for (const char* absent : {"05", "3", "", "1000", "S-1-5-21-1-2-3-513"})
      EXPECT_TRUE(uidToSid.find(absent) == uidToSid.end()) << absent;
    for (const char* absent : {"S-1-5-21-1-2-3-5", "S-1-5-21-1-2-3-01", "S-1-5-21-1-2-31-513", "S-1-5-21", "500"})
      EXPECT_TRUE(sidToId.find(absent) == sidToId.end()) << absent;

    // Stored one record at a time, the same table.
    idexport::IdmapTable oneByOne[3];
    for (const auto& [key, value] : sids) {
      idexport::IdmapBatch single;
      single.add({IdmapMap::SidToId, key, value, nullptr});
      single.fill(oneByOne[0], oneByOne[1], oneByOne[2]);
    }
    EXPECT_EQ(oneByOne[2], sidToId);
  }
}

// A file system whose lookUp also answers for an automounted directory that no listing shows,
// and counts the look-ups.
class AutomountFileSystem : public kivo::ForwardingFileSystem {
 public:
  using kivo::ForwardingFileSystem::ForwardingFileSystem;
  kivo::PathInfo lookUp(const std::string& path, bool followLinks) override {
    ++lookUps;
    const auto mounted = automounted.find(path);
    if (mounted == automounted.end()) return kivo::ForwardingFileSystem::lookUp(path, followLinks);
    kivo::PathInfo info;
    info.kind = kivo::PathInfo::DIRECTORY;
    info.uid = mounted->second;
    return info;
  }
  std::map<std::string, uid_t> automounted;
  int lookUps = 0;
};

// The home directory is the one the candidate's look-up and the listing give, as if the
// candidate were looked up for every user; once the directory is listed, the file system is
// asked only where the listing cannot answer.
TEST(HomeDirectories, AnsweredFromTheListingAndAskedOnlyWhereItCannot) {
  tessary_test::FakeFileSystem below;
  const auto layOwned = [&below](const std::string& path, uid_t owner) {
    below.lay(path, "");
    below.files[path].uid = owner;
  };
  layOwned("/home/DOM/alice", 500);
  layOwned("/home/DOM/bob.old", 600);
  layOwned("/home/DOM/carol", 999);
  layOwned("/home/DOM/erin.old", 700);
  layOwned("/home/DOM/frank.old", 800);
  layOwned("/home/DOM/frank", 801);
  below.layLink("/home/DOM/gina", "/nowhere");
  layOwned("/home/DOM/gina.old", 900);
  AutomountFileSystem fs(below);
  fs.automounted = {{"/home/DOM/erin", 700}, {"/elsewhere/ivan", 1000}};

  // What the candidate's look-up and then the listing give.
  const auto reference = [&below](const std::string& candidate, uid_t uid) -> std::string {
    AutomountFileSystem fresh(below);
    fresh.automounted = {{"/home/DOM/erin", 700}, {"/elsewhere/ivan", 1000}};
    const kivo::PathInfo info = fresh.lookUp(candidate, true);
    if (info.kind != kivo::PathInfo::MISSING && info.uid == uid) return candidate;
    idexport::HomeDirListings listings(fresh);
    const std::string* owned = listings.of(kivo::directoryOf(candidate)).firstOwnedBy(uid);
    return owned != nullptr ? *owned : candidate;
  };
  struct Case {
    std::string candidate;
    uid_t uid;
    int lookUps;  // of the candidate, once the directory is listed
  };
  const Case cases[] = {
      {"/home/DOM/zed", 1, -1},       // the first: looked up, then the directory listed
      {"/home/DOM/alice", 500, 0},    // listed, the user's
      {"/home/DOM/bob", 600, 1},      // not listed, another entry is the user's: asked
      {"/home/DOM/carol", 501, 0},    // listed, another user's, nothing else is the user's
      {"/home/DOM/nobody", 502, 0},   // not listed, nothing is the user's
      {"/home/DOM/erin", 700, 1},     // automounted: not listed, but there and the user's
      {"/home/DOM/frank", 800, 0},    // listed, another user's: the user's other entry
      {"/home/DOM/gina", 900, 1},     // a link that leads nowhere: not examined
      {"/elsewhere/ivan", 1000, -1},  // a directory that cannot be listed, the user's candidate
  };
  idexport::HomeDirListings listings(fs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    const std::string expected = reference(c.candidate, c.uid);
    const int before = fs.lookUps;
    EXPECT_EQ(listings.homeOf(c.candidate, c.uid), expected);
    if (c.lookUps >= 0) {
      EXPECT_EQ(fs.lookUps - before, c.lookUps);
    }
  }
  EXPECT_EQ(listings.homeOf("/home/DOM/bob", 600), "/home/DOM/bob.old");
  EXPECT_EQ(listings.homeOf("/home/DOM/erin", 700), "/home/DOM/erin");
  // Without the candidate, the failure to list the directory above it.
  try {
    listings.homeOf("/elsewhere/judy", 1001);
    ADD_FAILURE() << "no failure to list /elsewhere";
  } catch (const kivo::KIVOException& failure) {
    EXPECT_NE(std::string(failure.what()).find("/elsewhere"), std::string::npos) << failure.what();
  }
}

}  // namespace
