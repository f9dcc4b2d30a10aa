// What a run reports is what it left: its --json result and its summary record are read off the
// disk at the end, after a rollback too; a second configure run leaves what is as it should be
// alone; every --json run, a preview's and a refused one's included, gives the common keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;
using nlohmann::json;

const std::string SECRETS = "/opt/zenthra/samba/private/secrets.tdb";

json parsed(const RunResult& r) {
  const json result = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(result.is_object()) << r.out << r.err;
  return result.is_object() ? result : json::object();
}

// The keys every --json result has, whatever the run and however it ended.
void expectCommonKeys(const json& result, const std::string& operation, int exitCode) {
  EXPECT_EQ(result.value("version", 0), 1) << result.dump();
  EXPECT_EQ(result.value("operation", ""), operation) << result.dump();
  EXPECT_EQ(result.value("exitCode", -1), exitCode) << result.dump();
  EXPECT_TRUE(result.contains("warnings") && result["warnings"].is_array()) << result.dump();
}

std::string lastLine(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.back();
}

// The summary record of the last run: "Tessary <operation>: …".
std::string summaryRecord(const Sandbox& sandbox, const std::string& operation) {
  std::string found;
  for (const std::string& record : sandbox.syslogRecords())
    if (containsText(record, "Tessary " + operation + ": ")) found = record;
  return found;
}

// The agent refuses the password change: the run puts everything back and says so, and its
// result names no change and no backup, for none is left.
TEST(Results, ARolledBackRunListsNothingChangedAndNoBackupThatIsGone) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  agent.stop();
  agent.start("", {"--refuse", "setMachinePassword"});
  const RunResult r = runTessary(sandbox, {"-c", "--json"});
  ASSERT_EQ(r.exitCode, 160) << r.err;
  const json result = parsed(r);
  expectCommonKeys(result, "configure", 160);
  EXPECT_EQ(result["changed"], json::array()) << result.dump(2);
  EXPECT_EQ(result["backups"], json::array()) << result.dump(2);
  EXPECT_GT(result.value("rolledBack", 0), 10) << result.dump(2);
  EXPECT_EQ(result.value("message", ""), lastLine(r.err));
  EXPECT_EQ(result.value("message", "").rfind("Synchronize machine password failed (rc=", 0), 0u) << result.dump(2);
  const std::string summary = summaryRecord(sandbox, "configure");
  EXPECT_TRUE(containsText(summary, ": 0 files changed, 0 backups made, ")) << summary;
  EXPECT_TRUE(containsText(summary, " changes rolled back; exit code 160.")) << summary;
}

// -p: the agent writes the new password into Samba's secrets database.
TEST(Results, APasswordChangeNamesTheSecretsDatabase) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  ASSERT_EQ(runTessary(sandbox, {"-c"}).exitCode, 0);
  const RunResult r = runTessary(sandbox, {"-p", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json result = parsed(r);
  expectCommonKeys(result, "password", 0);
  EXPECT_EQ(result["changed"], json::array({SECRETS})) << result.dump(2);
  EXPECT_FALSE(result.contains("message"));
}

// A second configure run on a configured host changes only what every run changes (the machine
// password, in the secrets database): every other file keeps its inode, and none is listed.
TEST(Results, ASecondConfigureRunLeavesWhatIsAsItShouldBe) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const RunResult first = runTessary(sandbox, {"-c", "--json"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const json firstResult = parsed(first);
  ASSERT_GT(firstResult["changed"].size(), 5u) << firstResult.dump(2);
  std::map<std::string, ino_t> inodes;
  for (const auto& path : firstResult["changed"]) {
    const std::string p = path.get<std::string>();
    if (p != SECRETS && sandbox.exists(p)) inodes[p] = sandbox.statOf(p).st_ino;
  }
  const RunResult preview = runTessary(sandbox, {"--check"});
  EXPECT_EQ(preview.exitCode, 0) << preview.out << preview.err;
  EXPECT_TRUE(containsText(preview.out, "A configure run would change nothing.\n")) << preview.out;

  const RunResult second = runTessary(sandbox, {"-c", "--json"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const json result = parsed(second);
  expectCommonKeys(result, "configure", 0);
  EXPECT_EQ(result["changed"], json::array({SECRETS})) << result.dump(2);
  EXPECT_EQ(result["backups"], json::array()) << result.dump(2);
  for (const auto& [path, inode] : inodes) EXPECT_EQ(sandbox.statOf(path).st_ino, inode) << path << " was rewritten";
}

// A preview says what a configure run would change and which backups it would make; it makes
// none and exports nothing, and its record says so.
TEST(Results, APreviewsRecordSpeaksOfWhatWouldChange) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const RunResult r = runTessary(sandbox, {"--check", "--json"});
  ASSERT_EQ(r.exitCode, 185) << r.err;
  const json result = parsed(r);
  expectCommonKeys(result, "check", 185);
  EXPECT_TRUE(result.value("pending", false));
  EXPECT_FALSE(result["changes"].empty());
  const std::string summary = summaryRecord(sandbox, "check");
  EXPECT_TRUE(containsText(summary, "Tessary check: would change ")) << summary;
  EXPECT_TRUE(containsText(summary, " backups, ")) << summary;
  EXPECT_FALSE(containsText(summary, "made")) << summary;
  EXPECT_FALSE(containsText(summary, "exported")) << summary;
  EXPECT_FALSE(sandbox.exists("/etc/nsswitch.conf.pre_tessary"));
}

// Runs stopped before any operation still give their result: the version gate, and the agent
// that is not there for a run that needs it.
TEST(Results, ARefusedRunGivesTheCommonKeysAndItsMessage) {
  {
    Sandbox sandbox;
    StandInSamba samba;
    samba.version = "4.1.1";
    samba.layInto(sandbox);
    layAgentComponents(sandbox);
    const RunResult r = runTessary(sandbox, {"-s", "--json"});
    ASSERT_EQ(r.exitCode, 6) << r.err;
    const json result = parsed(r);
    expectCommonKeys(result, "supported", 6);
    EXPECT_EQ(result.value("message", ""), lastLine(r.err));
  }
  {
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    agent.stop();
    for (const auto& [option, operation] :
         std::map<std::string, std::string>{{"-c", "configure"}, {"--check", "check"}}) {
      SCOPED_TRACE(option);
      const RunResult r = runTessary(sandbox, {option, "--json"});
      EXPECT_EQ(r.exitCode, 13) << r.err;
      const json result = parsed(r);
      expectCommonKeys(result, operation, 13);
      EXPECT_EQ(result.value("message", ""), "Quorix is not joined to a domain or KALDRIN is not running");
    }
  }
}

}  // namespace
