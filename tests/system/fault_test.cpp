// Faults met in the middle of a run: full, read-only and forbidden file systems, an agent that
// dies, a secrets database locked by another program, a damaged idmap database. Each must end
// with a clear message and exit code, and lose nothing: every file as before or as intended,
// the backups intact, and restore and a new run working once the fault is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string SMB_CONF = "/opt/zenthra/samba/lib/smb.conf";
const std::string SECRETS = "/opt/zenthra/samba/private/secrets.tdb";
const std::string IDMAP = "/opt/zenthra/samba/var/locks/winbindd_idmap.tdb";
const std::string IDMAP_COPY = IDMAP + ".pre_tessary";
const std::string PASSWD = "/var/quorix/samba/passwd";
const std::string GROUP = "/var/quorix/samba/group";

// The files a configure run changes or makes, each compared whole.
const std::string SYSTEM_FILES[] = {"/etc/nsswitch.conf",
                                    "/etc/nsswitch.conf.pre_tessary",
                                    "/etc/pam.d/common-auth",
                                    "/etc/pam.d/common-auth.pre_tessary",
                                    "/etc/quorix/quorix.conf",
                                    "/etc/quorix/quorix.conf.pre_tessary",
                                    SMB_CONF,
                                    PASSWD,
                                    GROUP,
                                    IDMAP,
                                    IDMAP_COPY,
                                    "/usr/sbin/winbindd",
                                    "/usr/sbin/winbindd.pre_tessary",
                                    "/usr/bin/net",
                                    "/usr/bin/net.pre_tessary",
                                    "/samba-test"};
// The files that restore puts back.

// The system files before and after a complete configure run of the sample host.
struct Forms {
  std::map<std::string, std::string> original;
  std::map<std::string, std::string> configured;
  std::set<std::string> secrets;
};

const Forms& forms() {
  static const Forms made = [] {
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    Forms f;
    for (const std::string& path : SYSTEM_FILES) f.original[path] = describePath(sandbox, path);
    const RunResult run = runTessary(sandbox, {"-c"});
    if (run.exitCode != 0) throw std::runtime_error("the complete run failed: " + run.err);
    for (const std::string& path : SYSTEM_FILES) f.configured[path] = describePath(sandbox, path);
    std::string failure;
    f.secrets = secretsRecords(sandbox, SECRETS, failure).value_or(std::set<std::string>{});
    return f;
  }();
  return made;
}

// After a run that failed (run: its result), every system file as before, the run's changes
// rolled back; after one that went on past a warning, every system file as before or as
// configured. The secrets database missing or opening, with only records a complete run writes.
void expectNothingLost(const Sandbox& sandbox, const RunResult& run) {
  const Forms& f = forms();
  const bool failed = run.exitCode != 0;
  // Only a run that got as far as its first change has anything to put back.
  if (failed && containsText(run.err, "Removing Winbind settings (if any) from /etc/nsswitch.conf.")) {
    EXPECT_TRUE(containsText(run.err, "\nRolled back ")) << run.err;
  }
  for (const std::string& path : SYSTEM_FILES) {
    const std::string found = describePath(sandbox, path);
    if (failed) {
      EXPECT_EQ(found, f.original.at(path)) << path << " after a failed run";
    } else {
      EXPECT_TRUE(found == f.original.at(path) || found == f.configured.at(path))
          << path << " is " << found << "; before: " << f.original.at(path)
          << "; configured: " << f.configured.at(path);
    }
  }
  EXPECT_FALSE(sandbox.exists("/var/lib/tessary/journal"));
  std::string failure;
  const auto records = secretsRecords(sandbox, SECRETS, failure);
  EXPECT_EQ(failure, "");
  if (records) {
    for (const std::string& record : *records) EXPECT_EQ(f.secrets.count(record), 1U) << record;
  }
}

// With the fault gone: restore brings back the originals and a new run configures everything.
void expectRestoreAndRerun(const Sandbox& sandbox) {
  const Forms& f = forms();
  const RunResult restore = runTessary(sandbox, {"-r"});
  // 186: the failed run had backed nothing up, so there is nothing to put back.
  EXPECT_TRUE(restore.exitCode == 0 || restore.exitCode == 186) << restore.err;
  for (const std::string path : RESTORED_FILES) EXPECT_EQ(describePath(sandbox, path), f.original.at(path)) << path;
  const RunResult again = runTessary(sandbox, {"-c"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  for (const std::string& path : SYSTEM_FILES) EXPECT_EQ(describePath(sandbox, path), f.configured.at(path)) << path;
  std::string failure;
  EXPECT_EQ(secretsRecords(sandbox, SECRETS, failure), std::optional<std::set<std::string>>(f.secrets)) << failure;
}

// Entries of dir that are temporary files of an edit.
std::string temporariesIn(const Sandbox& sandbox, const std::string& dir) {
  std::string found;
  for (const std::string& name : lines(sandbox.shell("ls -A " + dir).out))
    if (!temporaryKind(dir + "/" + name).empty()) found += name + "\n";
  return found;
}

enum class Fault { Full, ReadOnly, Denied };

std::string nameOf(Fault fault) {
  switch (fault) {
    case Fault::Full:
      return "Full";
    case Fault::ReadOnly:
      return "ReadOnly";
    case Fault::Denied:
      return "PermissionDenied";
  }
  return "";
}

// For the names and messages of the test framework.
void PrintTo(Fault fault, std::ostream* out) { *out << nameOf(fault); }

// A small file system over dir (made when missing) holding a copy of what was there, so the
// fault stays inside it.
std::string overlayWithTmpfs(const std::string& dir) {
  return "mkdir -p " + dir + " && cp -a " + dir + " /run/fault-copy && mount -t tmpfs -o size=$(( $(du -sk " + dir +
         " | cut -f1) + 256 ))k,mode=$(stat -c %a " + dir + ") tmpfs " + dir + " && cp -a /run/fault-copy/. " + dir +
         "/ && rm -rf /run/fault-copy";
}

// Puts what the run left on the small file system back into dir itself: the fault is gone and
// the directory shares its file system with its parent again.
std::string liftTmpfs(const std::string& dir) {
  return "rm -f " + dir + "/.filler && mkdir /run/fault-keep && cp -a " + dir + "/. /run/fault-keep/ && umount " + dir +
         " && find " + dir + " -mindepth 1 -delete && cp -a /run/fault-keep/. " + dir + "/ && rm -rf /run/fault-keep";
}

// Shell commands that lay the fault over dir, and that take it away again.
std::pair<std::string, std::string> faultCommands(Fault fault, const std::string& dir) {
  switch (fault) {
    case Fault::Full:
      return {overlayWithTmpfs(dir) + " && (dd if=/dev/zero of=" + dir + "/.filler bs=4k 2>/dev/null; true)",
              liftTmpfs(dir)};
    case Fault::ReadOnly:
      return {overlayWithTmpfs(dir) + " && mount -o remount,ro " + dir, liftTmpfs(dir)};
    case Fault::Denied:
      return {"mkdir -p " + dir + " && chmod a-w " + dir, "chmod u+w " + dir};
  }
  return {};
}

// A root that the file permissions bind, as a security module's denial would.
RunResult configureWithoutOverride(const Sandbox& sandbox) {
  return sandbox.run(
      {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", TESSARY_BINARY, "-V", "-c"});
}

struct FileSystemCase {
  std::string dir;                    // where the fault is
  int exitCode;                       // of the configure run
  std::vector<std::string> messages;  // each on standard error
  // Messages of the secrets step run alone (exit code 40), when the configure run stops before
  // it; none: not run.
  std::vector<std::string> secretsStep = {};
};

class FileSystemFault : public ::testing::TestWithParam<Fault> {};

TEST_P(FileSystemFault, ConfigureRunStopsCleanlyAndLosesNothing) {
  const Fault fault = GetParam();
  const std::string reason = fault == Fault::Full       ? "No space left on device"
                             : fault == Fault::ReadOnly ? "Read-only file system"
                                                        : "Permission denied";
  // The secrets step names the reason by its errno value only.
  const std::string code = fault == Fault::Full ? "28" : fault == Fault::ReadOnly ? "30" : "13";
  std::vector<FileSystemCase> cases = {
      {"/etc", 178, {"Backup of /etc/nsswitch.conf to /etc/nsswitch.conf.pre_tessary failed: " + reason + "\n"}},
      {"/etc/pam.d",
       178,
       {"Backup of /etc/pam.d/common-auth to /etc/pam.d/common-auth.pre_tessary failed: " + reason + "\n"}},
      {"/etc/quorix",
       178,
       {"Backup of /etc/quorix/quorix.conf to /etc/quorix/quorix.conf.pre_tessary failed: " + reason + "\n"}},
      {"/opt/zenthra/samba/lib", 178, {"Backup of " + SMB_CONF + " to " + SMB_CONF + "-", "failed: " + reason + "\n"}},
      {"/var/quorix/samba", 179, {"Cannot write export file " + PASSWD + ": ", reason + "\n"}},
      // The agent stores the new machine password there first: as root it can, unless the file
      // system itself refuses, and then the run stops at the password; when it can, the database
      // is there to be backed up before the secrets step writes to it.
      fault == Fault::Denied
          ? FileSystemCase{"/opt/zenthra/samba/private",
                           178,
                           {"Backup of " + SECRETS + " to " + SECRETS + ".pre_tessary failed: " + reason + "\n"}}
          : FileSystemCase{"/opt/zenthra/samba/private",
                           160,
                           {"Synchronize machine password failed (rc=13)\n"},
                           {"Failed to open file " + SECRETS + " to write sid (ltdbcode=" + code + "): " + reason +
                            "\n"}},
      // The copy of the idmap database is a courtesy: its failure is a warning.
      {"/opt/zenthra/samba/var/locks", 0, {"Backup winbindd_idmap.tdb failed.\n"}},
  };
  // Short links fit even a full file system; a read-only or forbidden one takes a warning.
  if (fault != Fault::Full)
    cases.push_back(
        {"/usr/sbin", 0, {reason + "\n", "Warning: cannot make the Zenthra Samba symlinks at /usr/sbin.\n"}});
  for (const FileSystemCase& c : cases) {
    SCOPED_TRACE(c.dir);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    const auto [lay, lift] = faultCommands(fault, c.dir);
    const RunResult laid = sandbox.shell(lay);
    ASSERT_EQ(laid.exitCode, 0) << laid.err;

    const RunResult r = fault == Fault::Denied ? configureWithoutOverride(sandbox) : runTessary(sandbox, {"-V", "-c"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const std::string& message : c.messages) EXPECT_TRUE(containsText(r.err, message)) << message << r.err;
    EXPECT_TRUE(containsText(r.err, "Tessary Exit Code=" + std::to_string(c.exitCode))) << r.err;
    if (!c.secretsStep.empty()) {
      const RunResult step = sandbox.run({TESSARY_OPERATION_DRIVER, "init", "verbose=1", "genSecretsKeys"});
      EXPECT_EQ(step.exitCode, 40) << step.err;
      for (const std::string& message : c.secretsStep)
        EXPECT_TRUE(containsText(step.err, message)) << message << step.err;
    }
    expectNothingLost(sandbox, r);
    EXPECT_EQ(temporariesIn(sandbox, c.dir), "");
    EXPECT_EQ(temporariesIn(sandbox, "/etc"), "");

    ASSERT_EQ(sandbox.shell(lift).exitCode, 0);
    expectRestoreAndRerun(sandbox);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemFault, ::testing::Values(Fault::Full, Fault::ReadOnly, Fault::Denied),
                         [](const ::testing::TestParamInfo<Fault>& fault) { return nameOf(fault.param); });

// The stand-in agent of the sandbox host, serving until it receives request number
// `requests` + 1, which kills it; every request it receives is listed in its output.
class DyingAgent : public StandInAgent {
 public:
  DyingAgent(Sandbox& sandbox, long requests) : StandInAgent(sandbox) {
    start("", {"--exit-after", std::to_string(requests)});
  }

  // The operations of the requests received so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> ops;
    const std::string marker = ": request ";
    for (const std::string& line : lines(output())) {
      const std::size_t at = line.find(marker);
      if (at != std::string::npos) ops.push_back(line.substr(line.find(": ", at + marker.size()) + 2));
    }
    return ops;
  }
  bool killed() const { return containsText(output(), "killed at request"); }
};

// The requests a complete run of tessary with these arguments makes, in order.
std::vector<std::string> requestsOfCompleteRun(const std::vector<std::string>& args) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  agent.stop();
  const DyingAgent counting(sandbox, 1000000);
  const RunResult run = runTessary(sandbox, args);
  if (run.exitCode != 0) throw std::runtime_error("the complete run failed: " + run.err);
  return counting.requests();
}

// How many requests come before the n-th (from 1) request for op.
long requestsBefore(const std::vector<std::string>& requests, const std::string& op, int n) {
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (requests[i] == op && --n == 0) return static_cast<long>(i);
  throw std::runtime_error("a complete run makes no such request: " + op);
}

const std::string AGENT_LOST_IN_EXPORT =
    "ID export stopped, no export file was changed: The agent closed the connection in the middle of a reply\n";

struct AgentDeathCase {
  const char* what;
  std::string op;  // the request that the agent dies on
  int nth;         // which of the requests for op
  int exitCode;
  std::string message;  // on standard error
};

TEST(AgentDeath, InTheMiddleOfAConfigureRun) {
  const std::vector<std::string> requests = requestsOfCompleteRun({"-c"});
  // The domain SID is fetched first, before anything changes; the export after it fetches members
  // known only by their names.
  // The sample host has three users, so its fourth lookup is the first of a group.
  const AgentDeathCase cases[] = {
      {"at the first question", "getNtlmDomain", 1, 13, "Quorix is not joined to a domain or KALDRIN is not running\n"},
      {"looking for the computer", "ldapSearch", 1, 172,
       "Unable to get Computer Info (reason: The agent closed the connection in the middle of a reply)\n"},
      {"exporting the users", "getObject", 1, 182, AGENT_LOST_IN_EXPORT},
      {"exporting the groups", "getObject", 4, 182, AGENT_LOST_IN_EXPORT},
      {"setting the machine password", "setMachinePassword", 1, 6,
       "The agent closed the connection in the middle of a reply\n"},
      {"resolving a group member", "ldapFetch", 2, 182, AGENT_LOST_IN_EXPORT},
      {"looking up the domain SID", "ldapFetch", 1, 171,
       "Unable to get Domain SID (reason: The agent closed the connection in the middle of a reply)\n"},
  };
  for (const AgentDeathCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    agent.stop();
    RunResult r{};
    {
      const DyingAgent dying(sandbox, requestsBefore(requests, c.op, c.nth));
      r = runTessary(sandbox, {"-V", "-c"});
      ASSERT_TRUE(dying.killed()) << r.err;
    }
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(containsText(r.err, c.message)) << r.err;
    expectNothingLost(sandbox, r);

    agent.start();
    expectRestoreAndRerun(sandbox);
  }
}

TEST(AgentDeath, InTheMiddleOfAnExportKeepsTheEarlierExport) {
  const std::vector<std::string> requests = requestsOfCompleteRun({"-E"});
  // The export's session authenticates right before its first lookup.
  const long firstLookup = requestsBefore(requests, "getObject", 1);
  ASSERT_EQ(requests.at(static_cast<std::size_t>(firstLookup - 1)), "authenticate");
  const struct {
    const char* what;
    long before;  // requests answered before the agent dies
  } lookups[] = {{"opening the export's session", firstLookup - 1},
                 {"exporting the users", firstLookup},
                 {"exporting the groups", requestsBefore(requests, "getObject", 4)}};
  for (const auto& [what, before] : lookups) {
    SCOPED_TRACE(what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    agent.stop();
    sandbox.writeFile(PASSWD, "earlier:x:1:1:earlier:/home/earlier:/bin/sh\n");
    sandbox.writeFile(GROUP, "earlier:x:1:\n");
    RunResult r{};
    {
      const DyingAgent dying(sandbox, before);
      r = runTessary(sandbox, {"-V", "-E"});
      ASSERT_TRUE(dying.killed()) << r.err;
    }
    EXPECT_EQ(r.exitCode, 182) << r.err;
    EXPECT_TRUE(containsText(r.err, AGENT_LOST_IN_EXPORT)) << r.err;
    // Both files as they were, or both complete.
    const bool kept = sandbox.readFile(PASSWD) == "earlier:x:1:1:earlier:/home/earlier:/bin/sh\n" &&
                      sandbox.readFile(GROUP) == "earlier:x:1:\n";
    const bool complete = describePath(sandbox, PASSWD) == forms().configured.at(PASSWD) &&
                          describePath(sandbox, GROUP) == forms().configured.at(GROUP);
    EXPECT_TRUE(kept || complete) << "passwd:\n"
                                  << sandbox.readFile(PASSWD).value_or("(none)") << "group:\n"
                                  << sandbox.readFile(GROUP).value_or("(none)");

    agent.start();
    const RunResult again = runTessary(sandbox, {"-E"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(describePath(sandbox, PASSWD), forms().configured.at(PASSWD));
    EXPECT_EQ(describePath(sandbox, GROUP), forms().configured.at(GROUP));
  }
}

TEST(LockedSecrets, TheRunGivesUpInBoundedTimeAndTheDatabaseStays) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  ASSERT_EQ(runTessary(sandbox, {"-c"}).exitCode, 0);
  std::string failure;
  const auto before = secretsRecords(sandbox, SECRETS, failure);
  ASSERT_TRUE(before) << failure;

  // Another program holds every lock of the database (for far longer than the run may wait).
  const pid_t holder = sandbox.spawn({TESSARY_TDB_LOCK_HOLDER, SECRETS, "300"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!containsText(sandbox.spawnOutput(holder), "locked")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << sandbox.spawnOutput(holder);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ending on its own proves it does not hang: the sandbox kills a run after 60 s (exit 137).
  // The agent, which stores the new machine password there first, cannot either, and says so.
  const RunResult r = runTessary(sandbox, {"-V", "-c"});
  EXPECT_EQ(r.exitCode, 160) << r.err;
  EXPECT_TRUE(containsText(r.err, "Synchronize machine password failed (rc=")) << r.err;
  // The secrets step itself gives up the same way.
  const RunResult step = sandbox.shell(std::string(TESSARY_OPERATION_DRIVER) + " init verbose=1 genSecretsKeys");
  sandbox.stop(holder);
  EXPECT_EQ(step.exitCode, 40) << step.err;
  EXPECT_TRUE(containsText(step.err, SECRETS + " is locked by another process; gave up waiting for it.\n")) << step.err;
  EXPECT_TRUE(
      containsText(step.err, "Failed to open file " + SECRETS +
                                 " to write sid (ltdbcode=7): locked by another process; the file is left as it is\n"))
      << step.err;
  EXPECT_EQ(secretsRecords(sandbox, SECRETS, failure), before) << failure;
  // The second run's changes are put back: the host is as the first run left it.
  EXPECT_TRUE(containsText(r.err, "\nRolled back ")) << r.err;
  for (const std::string& path : SYSTEM_FILES)
    EXPECT_EQ(describePath(sandbox, path), forms().configured.at(path)) << path;

  const RunResult again = runTessary(sandbox, {"-c"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(secretsRecords(sandbox, SECRETS, failure), before) << failure;
}

TEST(DamagedIdmapDatabase, IsReportedAndTheEarlierExportAndCopyStay) {
  const struct {
    const char* what;
    std::string damage;  // shell command; DB stands for the database
  } cases[] = {
      {"truncated", "truncate -s $(($(stat -c %s DB) / 2)) DB"},
      {"empty", "truncate -s 0 DB"},
      {"not a tdb", "printf 'not a tdb\\n' > DB"},
  };
  for (const auto& c : cases) {
    for (const char* operation : {"-E", "-c"}) {
      SCOPED_TRACE(std::string(c.what) + " " + operation);
      Sandbox sandbox;
      StandInAgent agent(sandbox);
      prepareWinbindHost(sandbox, agent);
      // An earlier complete run left a good copy of the database and the export files.
      ASSERT_EQ(runTessary(sandbox, {"-c"}).exitCode, 0);
      std::string damage = c.damage;
      for (std::size_t at; (at = damage.find("DB")) != std::string::npos;) damage.replace(at, 2, IDMAP);
      ASSERT_EQ(sandbox.shell(damage).exitCode, 0);
      const std::string damaged = describePath(sandbox, IDMAP);
      const std::string earlierCopy = describePath(sandbox, IDMAP_COPY);
      const std::string passwd = describePath(sandbox, PASSWD);
      const std::string group = describePath(sandbox, GROUP);

      const RunResult r = runTessary(sandbox, {"-V", operation});
      EXPECT_EQ(r.exitCode, 181) << r.err;
      EXPECT_TRUE(containsText(r.err, "Cannot read the idmap database " + IDMAP + ": ")) << r.err;
      EXPECT_EQ(describePath(sandbox, IDMAP), damaged);
      EXPECT_EQ(describePath(sandbox, IDMAP_COPY), earlierCopy);
      EXPECT_EQ(describePath(sandbox, PASSWD), passwd);
      EXPECT_EQ(describePath(sandbox, GROUP), group);
    }
  }
}

TEST(PermissionDenied, ExportByAnotherUserIsRefusedWithItsReason) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  // Neither the database (0600 root) nor the export directory is open to this user.
  const RunResult r = runTessary(sandbox, {"-V", "-E"}, 65534);
  EXPECT_EQ(r.exitCode, 181) << r.err;
  EXPECT_TRUE(containsText(r.err, "Cannot read the idmap database " + IDMAP + ": Permission denied")) << r.err;
  EXPECT_FALSE(sandbox.exists(PASSWD));
  EXPECT_FALSE(sandbox.exists(GROUP));
}

}  // namespace
