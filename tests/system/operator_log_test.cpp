// What an operator finds in the system log after a run, and sees of a long export: the records
// as the throwaway root's log sink receives them ("<priority>... tessary[pid]: text", facility user).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

// Syslog priorities of the user facility: 8 + severity.
const char* const ERR = "<11>";
const char* const WARNING = "<12>";
const char* const NOTICE = "<13>";
const char* const INFO = "<14>";

// The records logged since first, one per line.
std::vector<std::string> recordsSince(const Sandbox& sandbox, std::size_t first) {
  const std::vector<std::string> all = sandbox.syslogRecords();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
}

bool logged(const std::vector<std::string>& records, const char* priority, const std::string& text) {
  for (const std::string& record : records)
    if (record.rfind(priority, 0) == 0 && containsText(record, text)) return true;
  return false;
}

std::string joined(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) text += record + "\n";
  return text;
}

// A joined host whose idmap database and directory hold the generator's domain of that many
// users and groups.
void serveGeneratedDomain(Sandbox& sandbox, StandInAgent& agent, const char* users) {
  prepareJoinedHost(sandbox, agent);
  agent.stop();
  const RunResult generated =
      sandbox.run({TESSARY_IDMAP_GENERATOR, "--users", users, "--ldif", "/srv/generated.ldif", "--tdb",
                   "/opt/zenthra/samba/var/locks/winbindd_idmap.tdb", "--homes", "/home/EXAMPLE"});
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  agent.start(*sandbox.readFile("/srv/generated.ldif"));
}

TEST(OperatorLog, EveryRunLogsItsStartItsFailureAndItsExitAtTheirPriorities) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);

  std::size_t first = sandbox.syslogRecords().size();
  const RunResult ok = runTessary(sandbox, {"-V", "-E"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  std::vector<std::string> records = recordsSince(sandbox, first);
  EXPECT_TRUE(logged(records, NOTICE, "tessary[")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, "Tessary 4.4.3-464 started by uid 0: -V -E")) << joined(records);
  EXPECT_TRUE(logged(records, INFO, "Exporting uids and gids from winbindd idmap file...")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, "Tessary Exit Code=0 (Success).")) << joined(records);

  // A failure: its text and the exit line at error priority.
  agent.stop();
  first = sandbox.syslogRecords().size();
  const RunResult failed = runTessary(sandbox, {"-p"});
  ASSERT_EQ(failed.exitCode, 13) << failed.err;
  records = recordsSince(sandbox, first);
  EXPECT_TRUE(logged(records, ERR, "Quorix is not joined to a domain or KALDRIN is not running")) << joined(records);
  EXPECT_TRUE(logged(records, ERR, "Tessary Exit Code=13 (Failure).")) << joined(records);

  // A warning at warning priority.
  agent.start();
  sandbox.writeFile("/opt/zenthra/samba/var/locks/winbindd_idmap.tdb",
                    tdbImage(winbindRecords({{"UID 7", "not a SID"}})), 0600);
  first = sandbox.syslogRecords().size();
  ASSERT_EQ(runTessary(sandbox, {"-E"}).exitCode, 0);
  records = recordsSince(sandbox, first);
  EXPECT_TRUE(logged(records, WARNING, "Warning: skipped the idmap record \"UID 7\"")) << joined(records);

  // With only warnings and errors asked for, the start and the exit line are still logged.
  sandbox.writeFile("/etc/quorix/quorix.conf", *sandbox.readFile("/etc/quorix/quorix.conf") + "log.level: 2\n");
  first = sandbox.syslogRecords().size();
  ASSERT_EQ(runTessary(sandbox, {"-E"}).exitCode, 0);
  records = recordsSince(sandbox, first);
  EXPECT_TRUE(logged(records, NOTICE, "started by uid 0: -E")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, "Tessary Exit Code=0 (Success).")) << joined(records);
  EXPECT_FALSE(logged(records, INFO, "")) << joined(records);
}

// Thousands of objects: every one on standard error with -V, a few summaries in the log.
TEST(OperatorLog, ALargeExportLogsSummariesNotEveryObject) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  serveGeneratedDomain(sandbox, agent, "3000");
  if (HasFatalFailure()) return;

  const std::size_t first = sandbox.syslogRecords().size();
  const RunResult r = runTessary(sandbox, {"-V", "-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::size_t exported = 0;
  for (std::size_t at = r.err.find("Exporting user="); at != std::string::npos;
       at = r.err.find("Exporting user=", at + 1))
    ++exported;
  EXPECT_EQ(exported, 3000U);
  const std::vector<std::string> records = recordsSince(sandbox, first);
  EXPECT_LT(records.size(), 40U) << joined(records);
  EXPECT_TRUE(logged(records, INFO, "Export: 3000 of 3000 users looked up in ")) << joined(records);
  EXPECT_TRUE(logged(records, INFO, "Export: 3000 of 3000 groups looked up in ")) << joined(records);
  EXPECT_FALSE(containsText(joined(records), "Exporting user=")) << joined(records);
}

// On a terminal without -V, one line redrawn in place; nothing of it otherwise.
TEST(OperatorLog, ATerminalShowsTheExportsProgressLine) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  serveGeneratedDomain(sandbox, agent, "40");
  if (HasFatalFailure()) return;

  // The throwaway root's /dev is its own: a private pseudo-terminal instance for script.
  ASSERT_EQ(sandbox.shell("mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && ln -s pts/ptmx /dev/ptmx")
                .exitCode,
            0);
  const RunResult terminal = sandbox.shell(std::string("script -q -e -c '") + TESSARY_BINARY + " -E' /dev/null");
  EXPECT_EQ(terminal.exitCode, 0) << terminal.out << terminal.err;
  EXPECT_TRUE(containsText(terminal.out, "\rusers: 40 of 40 (")) << terminal.out;
  EXPECT_TRUE(containsText(terminal.out, "\rgroups: 40 of 40 (")) << terminal.out;
  EXPECT_TRUE(containsText(terminal.out, "0 s left)")) << terminal.out;

  const RunResult plain = runTessary(sandbox, {"-E"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.err, "");
  const RunResult verbose = runTessary(sandbox, {"-V", "-E"});
  EXPECT_FALSE(containsText(verbose.err, "users: ")) << verbose.err;
}

// A configure run logs what an operator reads, not a transcript: the per-line detail of the
// PAM edit stays at debug level, and one record sums the run up.
TEST(OperatorLog, AConfigureRunLogsItsStepsAndOneSummary) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const std::size_t first = sandbox.syslogRecords().size();
  const RunResult r = runTessary(sandbox, {"-c"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> records = recordsSince(sandbox, first);
  std::size_t info = 0;
  for (const std::string& record : records) info += record.rfind(INFO, 0) == 0 ? 1 : 0;
  EXPECT_LE(info, 60U) << joined(records);
  EXPECT_FALSE(logged(records, INFO, "Processing line")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, "Tessary configure: ")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, " backups made, ")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, "; exit code 0.")) << joined(records);
  EXPECT_TRUE(logged(records, NOTICE, "Tessary Exit Code=0 (Success).")) << joined(records);
}

// Where journald runs, the records go to it, each with the run's operation, and the summary and
// the exit line with what the run did as fields of their own. A listener on journald's socket
// stands in for it.
TEST(OperatorLog, WhereJournaldRunsTheRecordsCarryTheRunsFields) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  sandbox.writeFile("/var/tmp/journald.py",
                    "import os, socket\n"
                    "os.makedirs('/run/systemd/journal', exist_ok=True)\n"
                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                    "s.bind('/run/systemd/journal/socket')\n"
                    "open('/var/tmp/journald.ready', 'w').close()\n"
                    "with open('/var/tmp/journald.out', 'ab') as out:\n"
                    "    while True:\n"
                    "        out.write(s.recv(1 << 20) + b'\\n--\\n')\n"
                    "        out.flush()\n");
  const RunResult started = sandbox.shell(
      "setsid python3 /var/tmp/journald.py </dev/null >/dev/null 2>&1 & "
      "for i in $(seq 100); do [ -e /var/tmp/journald.ready ] && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(started.exitCode, 0) << started.err;

  const std::size_t first = sandbox.syslogRecords().size();
  const RunResult r = runTessary(sandbox, {"-E", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(recordsSince(sandbox, first), std::vector<std::string>()) << "records went to syslog";
  const std::string journal = sandbox.shell("sleep 0.5; cat /var/tmp/journald.out").out;
  for (const char* field :
       {"SYSLOG_IDENTIFIER=tessary\n", "TESSARY_OPERATION=export\n", "MESSAGE=Tessary Exit Code=0 (Success).\n",
        "TESSARY_EXIT_CODE=0\n", "TESSARY_BACKUPS_MADE=0\n", "PRIORITY=5\n"})
    EXPECT_TRUE(containsText(journal, field)) << field << "\n" << journal;
  EXPECT_TRUE(containsText(journal, "MESSAGE=Tessary export: 3 files changed, 0 backups made, ")) << journal << r.out;
  EXPECT_FALSE(containsText(r.out, ".tmp-")) << r.out;
  EXPECT_TRUE(containsText(journal, " users and ")) << journal;
  EXPECT_TRUE(containsText(journal, "TESSARY_FILES_CHANGED=3\n")) << journal;

  // A preview's summary says what a configure run would change and back up; it claims no
  // backup made and no export.
  const RunResult preview = runTessary(sandbox, {"--check"});
  ASSERT_EQ(preview.exitCode, 185) << preview.err;
  const std::string previewed = sandbox.shell("sleep 0.5; cat /var/tmp/journald.out").out.substr(journal.size());
  std::string summary;  // the datagram of the preview's summary record
  for (std::size_t at = 0, end; at < previewed.size(); at = end + 4) {
    end = previewed.find("\n--\n", at);
    if (end == std::string::npos) end = previewed.size();
    const std::string record = previewed.substr(at, end - at);
    if (containsText(record, "MESSAGE=Tessary check: ")) summary = record;
  }
  EXPECT_TRUE(containsText(summary, "MESSAGE=Tessary check: would change ")) << previewed;
  EXPECT_TRUE(containsText(summary, "TESSARY_BACKUPS_PENDING=")) << summary;
  EXPECT_FALSE(containsText(summary, "TESSARY_BACKUPS_MADE=")) << summary;
  EXPECT_FALSE(containsText(summary, "made")) << summary;
  EXPECT_FALSE(containsText(summary, "exported")) << summary;
  sandbox.shell("pkill -f /var/tmp/journald.py");
}

}  // namespace
