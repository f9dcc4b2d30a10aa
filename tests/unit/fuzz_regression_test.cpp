// Inputs that fuzzing (scripts/fuzz.sh) found to break a pure function, each with the result
// it must give now.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "setup/idexport/idmap_scan.h"
#include "support/protocol.h"

namespace {

using namespace std::string_literals;

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// fuzz_idmap_record: a batch that met the same UID key twice kept the earlier SID, where storing
// each record at once keeps the later one.
TEST(FuzzRegression, IdmapBatchKeepsTheLaterRecordOfARepeatedKey) {
  const std::vector<std::pair<std::string, std::string>> records = {
      {"UID 10000\0"s, "S-1-5-21-1004336348-1177238915-682003330-1104\0"s},
      {"UID 10000\0"s, "S-1-5-21-1004336348-1177238915-682003330-1105\0"s},
      {"UID\0"s, "S-1-5-21-1004336348-1177238915-682003330-1\0"s},
      {"gid 20000\0"s, "S-1-5-21-1004336348-1177238915-682003330-1200\0"s},
      {"S-1-22-1-500\0"s, "UID 500\0"s},
      {"S-1-5-21-x\0"s, "GID 1\0"s},
  };
  idexport::IdmapBatch batch;
  for (const auto& [key, value] : records)
    batch.add(idexport::classifyIdmapRecord(bytes(key), key.size(), bytes(value), value.size()));
  idexport::IdmapTable uidToSid, gidToSid, sidToId;
  batch.fill(uidToSid, gidToSid, sidToId);
  using Entries = std::vector<idexport::IdmapTable::Entry>;
  EXPECT_EQ(Entries(uidToSid.begin(), uidToSid.end()),
            (Entries{{"10000", "S-1-5-21-1004336348-1177238915-682003330-1105"}}));
  EXPECT_EQ(Entries(gidToSid.begin(), gidToSid.end()),
            (Entries{{"20000", "S-1-5-21-1004336348-1177238915-682003330-1200"}}));
  EXPECT_EQ(Entries(sidToId.begin(), sidToId.end()), (Entries{{"S-1-22-1-500", "UID 500"}}));  // "S-1-5-21-x" is no SID
}

// fuzz_agent_reply: a reply nested 50,000 levels deep overflowed the stack, as its result was
// copied out value by value; it is a malformed reply now, refused before it is parsed.
TEST(FuzzRegression, DeeplyNestedAgentReplyIsMalformed) {
  const std::string body = R"({"ok":true,"result":{"name":)" + std::string(50000, '[') + std::string(50000, ']') + "}}";
  try {
    kivo::protocol::decodeReply(body);
    FAIL() << "decoded";
  } catch (const kivo::IOException& e) {
    EXPECT_STREQ(e.what(), "Malformed reply from the agent: nested more than 32 levels deep");
  }
}

}  // namespace
