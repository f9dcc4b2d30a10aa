// The journal of a configure run (/var/lib/tessary/journal), each case in a throwaway root of its
// own: tessary's state directory is checked before the journal is made, read or recovered; a run
// that finished is never undone, even when its journal could not be removed; a put-back that
// fails keeps the original and says where; what the administrator changed after a crash is kept;
// records no configure run writes are refused; a preview of a crashed host changes nothing;
// signals wait for a put-back to finish; a journal that cannot be written stops the run before
// the change it guards; and a put-back killed at any of its calls is finished by the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/host_snapshot.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string STATE_DIRECTORY = "/var/lib/tessary";
const std::string ENTRIES = JOURNAL + "/entries";
const std::string NSSWITCH = "/etc/nsswitch.conf";
const std::string COMMON_AUTH = "/etc/pam.d/common-auth";
const std::string SMB_CONF = SMB_CONF_DIR + "/smb.conf";
const std::string AFTER_CRASH = ".tessary-after-crash";
const std::string NOT_FINISHED = "A configure run did not finish: putting back what it changed.";
constexpr int UNTRUSTED_PATH = 184;
constexpr int CHANGES_PENDING = 185;
constexpr int INTERRUPTED = 187;
constexpr int PUT_BACK_INCOMPLETE = 188;
constexpr int BACKUP_FAILED = 178;
// The sanitizer build, several times slower, tries every fifth kill point of the sweeps.
#ifdef TESSARY_SANITIZED
constexpr std::size_t STRIDE = 5;
#else
constexpr std::size_t STRIDE = 1;
#endif

// The sample winbind host in a throwaway root, its agent serving (refusing the operations named).
struct Host {
  explicit Host(const std::vector<std::string>& refused = {}) {
    prepareWinbindHost(sandbox, agent);
    if (refused.empty()) return;
    std::vector<std::string> args;
    for (const std::string& op : refused) args.insert(args.end(), {"--refuse", op});
    agent.stop();
    agent.start("", args);
  }
  Sandbox sandbox;
  StandInAgent agent{sandbox};
};

bool hasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// The first line of text that starts with prefix; "" when none.
std::string lineStarting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : lines(text))
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

std::string lastLine(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.back();
}

// Each difference on a line of its own, for a failure message.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

// What the journal holds: each of its entries with its mode, owner and content.
std::string journalState(const Sandbox& sandbox) {
  std::vector<std::string> names = entriesOf(sandbox, JOURNAL);
  std::sort(names.begin(), names.end());
  std::string state = describePath(sandbox, JOURNAL) + "\n";
  for (const std::string& name : names) state += name + ": " + describePath(sandbox, JOURNAL + "/" + name) + "\n";
  return state;
}

// The number of the call after the first rename onto path in the complete run.
long afterRenameOnto(const std::string& path) {
  const std::vector<std::string>& trace = completeRunReference().trace;
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (callOf(trace[i]) == "rename" && pathOf(trace[i]) == path) return static_cast<long>(i) + 2;
  throw std::runtime_error("the complete run renamed nothing onto " + path);
}

// Where the sweeps and the cases kill a configure run: after its first change (nsswitch.conf
// rewritten), halfway (smb.conf rewritten too) and late (every command link made).
enum class KillPoint { Early, Middle, Late };

long callNumber(KillPoint point) {
  switch (point) {
    case KillPoint::Early:
      return afterRenameOnto(NSSWITCH);
    case KillPoint::Middle:
      return afterRenameOnto(SMB_CONF);
    case KillPoint::Late:
      break;
  }
  const std::vector<std::string>& trace = completeRunReference().trace;
  long last = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::string path = pathOf(trace[i]);
    if (callOf(trace[i]) == "rename" && (path.rfind("/usr/bin/", 0) == 0 || path.rfind("/usr/sbin/", 0) == 0))
      last = static_cast<long>(i) + 2;
  }
  if (last == 0) throw std::runtime_error("the complete run made no command link");
  return last;
}

// tessary -c killed with SIGKILL right after call `at`, where the complete run made the same call.
void killConfigureRun(Sandbox& sandbox, long at) {
  const RunResult killed = sandbox.shell(preloadedConfigure("KILL_AT=" + std::to_string(at) + " KILL_TRACE=" + TRACE));
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
  const std::vector<std::string> trace = lines(sandbox.readFile(TRACE).value_or(""));
  ASSERT_EQ(static_cast<long>(trace.size()), at);
  ASSERT_EQ(callOf(trace.back()), callOf(completeRunReference().trace[static_cast<std::size_t>(at - 1)]));
  ASSERT_TRUE(sandbox.exists(ENTRIES)) << "the killed run left no journal";
  sandbox.remove(TRACE);
}

// ---------------------------------------------------------------------------------------------
// The faults the tests below inject.

// The kill library's FAIL_* variables: only the chosen calls fail, after those let through, with
// the errno asked for; a failed call is counted and traced; the commands of the process that
// loaded the library are not affected.
TEST(FaultInjection, FailsTheChosenCallsOfTheLoadingProcessOnly) {
  Sandbox sandbox;
  // As for tessary: in the sanitizer build the library brings the sanitizer's runtime along.
  const std::string preload = std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ") +
                              "LD_PRELOAD=" + TESSARY_KILL_AT + " KILL_TRACE=" + TRACE + " ";
  const RunResult touched =
      sandbox.shell(preload + "FAIL_CALL=open FAIL_SKIP=1 FAIL_COUNT=1 /usr/bin/touch /tmp/f1 /tmp/f2 /tmp/f3");
  EXPECT_NE(touched.exitCode, 0);
  EXPECT_TRUE(containsText(touched.err, "/tmp/f2") && containsText(touched.err, "Input/output error")) << touched.err;
  EXPECT_TRUE(sandbox.exists("/tmp/f1"));
  EXPECT_FALSE(sandbox.exists("/tmp/f2"));
  EXPECT_TRUE(sandbox.exists("/tmp/f3"));
  const std::vector<std::string> trace = lines(sandbox.readFile(TRACE).value_or(""));
  ASSERT_EQ(trace.size(), 3u) << joined(trace);
  EXPECT_EQ(pathOf(trace[1]), "/tmp/f2");
  EXPECT_EQ(callOf(trace[1]).find("open"), 0u) << trace[1];

  // A rename fails when either path is the one named.
  sandbox.writeFile("/tmp/a", "a\n");
  const RunResult moved =
      sandbox.shell(preload + "FAIL_CALL=rename FAIL_PATH=/tmp/a FAIL_ERRNO=28 /bin/mv /tmp/a /tmp/b");
  EXPECT_NE(moved.exitCode, 0);
  EXPECT_TRUE(containsText(moved.err, "No space left on device")) << moved.err;
  EXPECT_TRUE(sandbox.exists("/tmp/a"));
  EXPECT_FALSE(sandbox.exists("/tmp/b"));

  const RunResult child =
      sandbox.shell(preload + "FAIL_CALL=open KILL_AT=1 /bin/sh -c '/usr/bin/touch /tmp/child; echo $FAIL_CALL'");
  EXPECT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out, "\n");
  EXPECT_TRUE(sandbox.exists("/tmp/child"));
}

// ---------------------------------------------------------------------------------------------
// tessary's own state directory.

struct StateDirectoryCase {
  std::string name;
  std::string lay;                // shell commands that make /var/lib/tessary so
  std::vector<std::string> says;  // what the refusal says of the directory, each somewhere in it
};

void PrintTo(const StateDirectoryCase& c, std::ostream* out) { *out << c.name; }

class StateDirectory : public ::testing::TestWithParam<StateDirectoryCase> {};

// A /var/lib/tessary that someone other than root controls, or that leads elsewhere: a
// configure run refuses it before changing anything, a read-only run says so and goes on, and
// neither writes into it nor where it leads.
TEST_P(StateDirectory, ThatRootDoesNotControlIsRefused) {
  const StateDirectoryCase& c = GetParam();
  Host host;
  Sandbox& sandbox = host.sandbox;
  const RunResult laid = sandbox.shell(c.lay);
  ASSERT_EQ(laid.exitCode, 0) << laid.err;
  // The refusal names the directory, why, and its owner or mode as the case is.
  const std::string refusal = "Refusing " + STATE_DIRECTORY + " for tessary's own state: it is ";
  const auto isRefusal = [&c, &refusal](const std::string& line) {
    bool all = line.rfind(refusal, 0) == 0;
    for (const std::string& part : c.says) all = all && containsText(line.substr(refusal.size()), part);
    return all;
  };
  const HostState before = snapshot(sandbox);
  const std::string stateBefore = describePath(sandbox, STATE_DIRECTORY);
  const std::string victimBefore = describePath(sandbox, "/etc/victim/keep");

  const RunResult interop = runTessary(sandbox, {"-i"});
  EXPECT_EQ(interop.exitCode, 0) << interop.err;
  const std::vector<std::string> said = lines(interop.err);
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&isRefusal](const std::string& line) {
    return line.rfind("Warning: ", 0) == 0 && isRefusal(line.substr(9));
  })) << interop.err;

  const RunResult configure = runTessary(sandbox, {"-c"});
  EXPECT_EQ(configure.exitCode, UNTRUSTED_PATH) << configure.err;
  EXPECT_TRUE(isRefusal(lastLine(configure.err))) << configure.err;

  EXPECT_EQ(joined(differences(before, snapshot(sandbox))), "");
  for (const std::string& path : {NSSWITCH, COMMON_AUTH, SMB_CONF})
    EXPECT_EQ(describePath(sandbox, path), at(before, path)) << path;
  EXPECT_EQ(describePath(sandbox, STATE_DIRECTORY), stateBefore);
  if (sandbox.linkTarget(STATE_DIRECTORY)) {
    EXPECT_EQ(entriesOf(sandbox, "/etc/victim"), std::vector<std::string>{"keep"});
    EXPECT_EQ(describePath(sandbox, "/etc/victim/keep"), victimBefore);
  } else {
    EXPECT_EQ(entriesOf(sandbox, STATE_DIRECTORY), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateDirectory,
    ::testing::Values(StateDirectoryCase{"OwnedByUid1000",
                                         "mkdir -m 0755 /var/lib/tessary && chown 1000:1000 /var/lib/tessary",
                                         {"owned by", "uid 1000", "mode 0755"}},
                      StateDirectoryCase{"WritableByAll",
                                         "mkdir /var/lib/tessary && chmod 0777 /var/lib/tessary",
                                         {"writable by group or others", "mode 0777"}},
                      StateDirectoryCase{"SymbolicLink",
                                         "mkdir -m 0755 /etc/victim && echo kept > /etc/victim/keep && "
                                         "ln -s /etc/victim /var/lib/tessary",
                                         {"a symbolic link"}}),
    [](const ::testing::TestParamInfo<StateDirectoryCase>& c) { return c.param.name; });

// ---------------------------------------------------------------------------------------------
// The commit.

// A run that finished but could not remove its journal ends well with a warning; the next run
// does not undo it and removes the journal without a word.
TEST(JournalCommit, AFinishedRunWhoseJournalStaysIsNotUndone) {
  Host host;
  Sandbox& sandbox = host.sandbox;
  const RunResult run =
      sandbox.shell(preloadedConfigure("FAIL_CALL=unlink FAIL_PATH=" + ENTRIES + " KILL_TRACE=" + TRACE));
  // The fault reached the run: it removed the entries file, which failed and stayed, the run's
  // end recorded in it.
  EXPECT_TRUE(containsText(sandbox.readFile(TRACE).value_or(""), " unlink " + ENTRIES + "\n"));
  ASSERT_TRUE(sandbox.exists(ENTRIES));
  EXPECT_TRUE(containsText(lastLine(sandbox.readFile(ENTRIES).value_or("")), "finished"))
      << sandbox.readFile(ENTRIES).value_or("");

  EXPECT_EQ(run.exitCode, 0) << run.err;
  bool warned = false;
  for (const std::string& line : lines(run.err))
    warned = warned || (line.rfind("Warning: ", 0) == 0 && containsText(line, "journal") &&
                        containsText(line, "could not be removed"));
  EXPECT_TRUE(warned) << run.err;
  const HostState configured = snapshot(sandbox);
  EXPECT_EQ(joined(differences(completeRunReference().configured, configured)), "");

  const RunResult next = runTessary(sandbox, {"-i"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_FALSE(containsText(next.err, "A configure run did not finish")) << next.err;
  EXPECT_FALSE(containsText(next.err, "Rolled back")) << next.err;
  EXPECT_FALSE(sandbox.exists(JOURNAL));
  EXPECT_EQ(joined(differences(configured, snapshot(sandbox))), "") << "the finished run was undone";
}

// A kill before the journal holds its first record leaves nothing to undo: the next run removes
// what there is of it without a word.
TEST(JournalCommit, AnEmptyJournalIsRemovedSilently) {
  const std::vector<std::string>& trace = completeRunReference().trace;
  std::vector<long> points;  // after the state directory, the journal's and its entries file are made
  for (std::size_t i = 0; i < trace.size() && points.size() < 3; ++i) {
    const std::string line = callOf(trace[i]) + " " + pathOf(trace[i]);
    if (line == "mkdir " + STATE_DIRECTORY || line == "mkdir " + JOURNAL || pathOf(trace[i]) == ENTRIES)
      points.push_back(static_cast<long>(i) + 1);
  }
  ASSERT_EQ(points.size(), 3u) << "the complete run did not make the state directory, the journal and its entries";
  for (const long point : points) {
    SCOPED_TRACE("killed after " + trace[static_cast<std::size_t>(point - 1)]);
    Host host;
    Sandbox& sandbox = host.sandbox;
    const RunResult killed = sandbox.shell(preloadedConfigure("KILL_AT=" + std::to_string(point)));
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    ASSERT_TRUE(sandbox.exists(STATE_DIRECTORY));
    const RunResult next = runTessary(sandbox, {"-i"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_FALSE(containsText(next.err, "A configure run did not finish")) << next.err;
    EXPECT_FALSE(containsText(next.err, "Rolled back")) << next.err;
    EXPECT_FALSE(sandbox.exists(STATE_DIRECTORY)) << sandbox.shell("find " + STATE_DIRECTORY + " -ls").out;
    EXPECT_EQ(joined(differences(completeRunReference().initial, snapshot(sandbox))), "");
  }
}

// ---------------------------------------------------------------------------------------------
// A put-back that fails.

// The agent refuses the password change, so the run rolls back; every rename onto common-auth
// after the run's own fails, so that file cannot be put back: its original stays where the
// warning says, the run ends 188, and restore gives it back once the fault is gone.
TEST(FailedPutBack, KeepsTheOriginalAndRestoreGivesItBack) {
  Host host({"setMachinePassword"});
  Sandbox& sandbox = host.sandbox;
  const HostState before = snapshot(sandbox);
  const RunResult run = sandbox.shell(
      preloadedConfigure("FAIL_CALL=rename FAIL_PATH=" + COMMON_AUTH + " FAIL_SKIP=1 KILL_TRACE=" + TRACE));
  // The fault reached the rollback: a rename onto common-auth after the run's own.
  const std::string trace = sandbox.readFile(TRACE).value_or("");
  std::size_t renames = 0;
  for (const std::string& line : lines(trace)) renames += callOf(line) == "rename" && pathOf(line) == COMMON_AUTH;
  EXPECT_GE(renames, 2u) << trace;

  EXPECT_EQ(run.exitCode, PUT_BACK_INCOMPLETE) << run.err;
  const std::string warning = lineStarting(run.err, "Warning: could not put back " + COMMON_AUTH + ": ");
  const std::string keptAs = "; its original is kept as ";
  ASSERT_NE(warning.find(keptAs), std::string::npos) << run.err;
  std::vector<std::string> kept;
  std::string rest = warning.substr(warning.find(keptAs) + keptAs.size());
  for (std::size_t and_; (and_ = rest.find(" and ")) != std::string::npos; rest = rest.substr(and_ + 5))
    kept.push_back(rest.substr(0, and_));
  kept.push_back(rest);
  for (const std::string& path : kept) {
    EXPECT_TRUE(path.rfind(JOURNAL + "/", 0) == 0 || path == COMMON_AUTH + ".pre_tessary") << path;
    EXPECT_EQ(sandbox.readFile(path), std::optional<std::string>(WINBIND_COMMON_AUTH)) << path;
  }
  EXPECT_TRUE(std::regex_search(run.err, std::regex("(^|\n)Rolled back [0-9]+ changes?; 1 could not be put back\\.\n")))
      << run.err;
  const std::string last = lastLine(run.err);
  EXPECT_EQ(last.rfind("Synchronize machine password failed", 0), 0u) << run.err;
  std::string lowered = last;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(containsText(lowered, "not everything") && containsText(lowered, "could be put back")) << run.err;
  EXPECT_TRUE(sandbox.exists(ENTRIES)) << "the journal is gone while common-auth is not back";
  for (const std::string& path : {NSSWITCH, SMB_CONF}) EXPECT_EQ(describePath(sandbox, path), at(before, path));

  const RunResult restore = runTessary(sandbox, {"-r"});
  EXPECT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_FALSE(containsText(restore.out + restore.err, "Nothing to restore")) << restore.err;
  EXPECT_EQ(describePath(sandbox, COMMON_AUTH), at(before, COMMON_AUTH));
  EXPECT_FALSE(sandbox.exists(JOURNAL));
  EXPECT_EQ(joined(differences(before, snapshot(sandbox))), "");
}

// ---------------------------------------------------------------------------------------------
// What changed after a crash.

// The administrator edits smb.conf (in place) and nsswitch.conf (replaced, as an editor that
// writes a new file does) after a run was killed that had rewritten both: recovery keeps each
// edit beside the file, then puts the original back.
TEST(AfterACrash, EditedFilesAreKeptBesideTheOriginals) {
  Host host;
  Sandbox& sandbox = host.sandbox;
  const Reference& ref = completeRunReference();
  const HostState before = snapshot(sandbox);
  ASSERT_NO_FATAL_FAILURE(killConfigureRun(sandbox, callNumber(KillPoint::Middle)));
  std::map<std::string, std::string> edited;  // path → what it is after the edit
  for (const auto& [path, addition] : std::vector<std::pair<std::string, std::string>>{
           {SMB_CONF, "\n[projects]\n   path = /srv/projects\n   read only = no\n"},
           {NSSWITCH, "# added by the administrator\nautomount: files\n"}}) {
    ASSERT_EQ(describePath(sandbox, path), at(ref.configured, path)) << "the killed run had not rewritten " << path;
    const std::string content = sandbox.readFile(path).value_or("") + addition;
    const mode_t mode = modeOf(sandbox, path);
    if (path == NSSWITCH) sandbox.remove(path);
    sandbox.writeFile(path, content, mode);
    edited[path] = describePath(sandbox, path);
  }

  const RunResult next = runTessary(sandbox, {"-i"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_TRUE(hasLine(next.err, NOT_FINISHED)) << next.err;
  std::set<std::string> keptCopies;
  for (const auto& [path, edit] : edited) {
    EXPECT_EQ(describePath(sandbox, path + AFTER_CRASH), edit) << path;
    EXPECT_EQ(describePath(sandbox, path), at(before, path)) << path;
    EXPECT_TRUE(hasLine(
        next.err, "Warning: " + path + " was changed after the configure run stopped: kept as " + path + AFTER_CRASH))
        << next.err;
    keptCopies.insert(path + AFTER_CRASH);
  }
  EXPECT_EQ(joined(differences(before, snapshot(sandbox), keptCopies)), "");
  EXPECT_FALSE(sandbox.exists(JOURNAL));
}

// A package installs a command, after the crash, where the killed run had made a link to the
// supported Samba's (and noted the path as absent before): recovery leaves it.
TEST(AfterACrash, ACommandInstalledSinceIsLeftAsItIs) {
  Host host;
  Sandbox& sandbox = host.sandbox;
  const Reference& ref = completeRunReference();
  std::string command;  // a command link a configure run makes where there was nothing
  for (const auto& [path, configured] : ref.configured)
    if ((path.rfind("/usr/bin/", 0) == 0 || path.rfind("/usr/sbin/", 0) == 0) && at(ref.initial, path) == "absent" &&
        containsText(configured, " link -> ")) {
      command = path;
      break;
    }
  ASSERT_NE(command, "") << "a configure run made no command link where there was nothing";
  const HostState before = snapshot(sandbox);
  ASSERT_NO_FATAL_FAILURE(killConfigureRun(sandbox, callNumber(KillPoint::Late)));
  ASSERT_TRUE(sandbox.linkTarget(command).has_value()) << "the killed run had not made " << command;
  sandbox.remove(command);
  sandbox.writeFile(command, "#!/bin/sh\necho installed by a package after the crash\n", 0755);
  const std::string installed = describePath(sandbox, command);

  const RunResult next = runTessary(sandbox, {"-i"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(describePath(sandbox, command), installed);
  EXPECT_TRUE(hasLine(next.err, "Warning: " + command + " was made after the configure run stopped: left as it is"))
      << next.err;
  EXPECT_EQ(joined(differences(before, snapshot(sandbox), {command})), "");
  EXPECT_FALSE(sandbox.exists(JOURNAL));
}

// ---------------------------------------------------------------------------------------------
// Records that no configure run writes.

// Records added to a killed run's journal that name what no configure run changes: each is
// refused with a warning and nothing of it happens, and the rest of the journal is undone.
TEST(ForeignRecords, AreRefusedAndTheRestIsUndone) {
  Host host;
  Sandbox& sandbox = host.sandbox;
  // path → the record that names it
  const std::vector<std::pair<std::string, std::string>> records = {
      {"/etc/shadow", R"({"kind":"absent","path":"/etc/shadow","value":""})"},
      {"/etc/XXXXXX", R"({"kind":"template","path":"/etc/XXXXXX","value":"file"})"},
      {"/proc/self/root/etc/passwd", R"({"kind":"absent","path":"/proc/self/root/etc/passwd","value":""})"},
      {"/root", R"({"kind":"mode","path":"/root","value":"511"})"},
      {SMB_CONF_DIR + "/../../../../etc/passwd",
       R"({"kind":"absent","path":")" + SMB_CONF_DIR + R"(/../../../../etc/passwd","value":""})"},
      {"etc/passwd", R"({"kind":"absent","path":"etc/passwd","value":""})"}};
  const std::vector<std::string> untouched = {"/etc/shadow", "/etc/passwd", "/root"};
  for (const std::string& path : untouched) ASSERT_TRUE(sandbox.exists(path)) << path;
  std::map<std::string, std::string> untouchedBefore;
  for (const std::string& path : untouched) untouchedBefore[path] = describePath(sandbox, path);
  const HostState before = snapshot(sandbox);
  ASSERT_NO_FATAL_FAILURE(killConfigureRun(sandbox, callNumber(KillPoint::Middle)));
  std::string entries = sandbox.readFile(ENTRIES).value_or("");
  if (!entries.empty() && entries.back() != '\n') entries += "\n";
  for (const auto& record : records) entries += record.second + "\n";
  sandbox.writeFile(ENTRIES, entries, 0600);

  const RunResult next = runTessary(sandbox, {"-i"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_TRUE(hasLine(next.err, NOT_FINISHED)) << next.err;
  for (const auto& record : records)
    EXPECT_TRUE(hasLine(next.err, "Warning: the journal names " + record.first +
                                      ", which a configure run does not change: left as it is"))
        << next.err;
  for (const std::string& path : untouched) EXPECT_EQ(describePath(sandbox, path), untouchedBefore[path]) << path;
  EXPECT_EQ(joined(differences(before, snapshot(sandbox))), "");
  EXPECT_FALSE(sandbox.exists(JOURNAL));
}

// ---------------------------------------------------------------------------------------------
// A preview after a crash.

// --check and --check --json after a killed run: they say what a real run would put back first,
// end 185 and change nothing, the journal included; the next real run still recovers.
TEST(PreviewAfterACrash, ChangesNothingAndReportsTheUnfinishedRun) {
  Host host;
  Sandbox& sandbox = host.sandbox;
  const HostState before = snapshot(sandbox);
  ASSERT_NO_FATAL_FAILURE(killConfigureRun(sandbox, callNumber(KillPoint::Middle)));
  const HostState killed = snapshot(sandbox);
  const std::string journal = journalState(sandbox);

  const RunResult text = runTessary(sandbox, {"--check"});
  EXPECT_EQ(text.exitCode, CHANGES_PENDING) << text.err;
  EXPECT_TRUE(std::regex_search(
      text.err,
      std::regex("(^|\n)A configure run did not finish: a real run first puts back [1-9][0-9]* changes\\.\n")))
      << text.err;
  EXPECT_FALSE(lineStarting(text.out + text.err, "Pending: put back ").empty()) << text.out << text.err;
  EXPECT_EQ(joined(differences(killed, snapshot(sandbox))), "");
  EXPECT_EQ(journalState(sandbox), journal);

  const RunResult json = runTessary(sandbox, {"--check", "--json"});
  EXPECT_EQ(json.exitCode, CHANGES_PENDING) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  EXPECT_EQ(report.value("pending", false), true) << json.out;
  const nlohmann::json unfinished = report.value("unfinishedRun", nlohmann::json());
  const nlohmann::json wouldPutBack =
      unfinished.is_object() ? unfinished.value("wouldPutBack", nlohmann::json()) : nlohmann::json();
  ASSERT_TRUE(wouldPutBack.is_array() && !wouldPutBack.empty()) << json.out;
  std::set<std::string> named;
  for (const nlohmann::json& path : wouldPutBack) named.insert(path.is_string() ? path.get<std::string>() : "");
  EXPECT_EQ(named.count(NSSWITCH), 1u) << json.out;
  EXPECT_EQ(joined(differences(killed, snapshot(sandbox))), "");
  EXPECT_EQ(journalState(sandbox), journal);

  const RunResult next = runTessary(sandbox, {"-i", "--json"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_TRUE(hasLine(next.err, NOT_FINISHED)) << next.err;
  const nlohmann::json facts = nlohmann::json::parse(next.out, nullptr, false);
  EXPECT_TRUE(!facts.is_discarded() && facts.value("rolledBack", 0) > 0) << next.out;
  EXPECT_EQ(joined(differences(before, snapshot(sandbox))), "");
  EXPECT_FALSE(sandbox.exists(JOURNAL));
}

// ---------------------------------------------------------------------------------------------
// The way back, killed or interrupted.

// The calls of the run that recovers (tessary -i) after a configure run killed at point, in a
// root of its own; the recovery must leave the host as before the configure run.
const std::vector<std::string>& recoveryTrace(KillPoint point) {
  static std::map<KillPoint, std::vector<std::string>> made;
  const auto found = made.find(point);
  if (found != made.end()) return found->second;
  Host host;
  Sandbox& sandbox = host.sandbox;
  killConfigureRun(sandbox, callNumber(point));
  if (::testing::Test::HasFatalFailure()) throw std::runtime_error("the configure run could not be killed");
  const RunResult recovery = sandbox.shell(preloadedTessary("KILL_TRACE=" + TRACE, "-i"));
  if (recovery.exitCode != 0) throw std::runtime_error("the recovery failed: " + recovery.err);
  const std::vector<std::string> left = differences(completeRunReference().initial, snapshot(sandbox));
  if (!left.empty()) throw std::runtime_error("the recovery left the host changed:\n" + joined(left));
  return made[point] = lines(sandbox.readFile(TRACE).value_or(""));
}

// The calls of a restore of the configured host, and the host after it.
struct RestoreReference {
  std::vector<std::string> trace;
  HostState restored;
};

RestoreReference restoreReference() {
  Host host;
  Sandbox& sandbox = host.sandbox;
  const RunResult configure = runTessary(sandbox, {"-c"});
  if (configure.exitCode != 0) throw std::runtime_error("the configure run failed: " + configure.err);
  const RunResult restore = sandbox.shell(preloadedTessary("KILL_TRACE=" + TRACE, "-r"));
  if (restore.exitCode != 0) throw std::runtime_error("the restore failed: " + restore.err);
  return {lines(sandbox.readFile(TRACE).value_or("")), snapshot(sandbox)};
}

struct SignalCase {
  int signal;
  std::string name;       // as the last line names it
  std::string operation;  // "-i": recovering a killed run; "-r": restoring a configured host
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name << " during " << c.operation; }

class SignalDuringPutBack : public ::testing::TestWithParam<SignalCase> {};

// A signal halfway through a recovery or a restore waits until it is done: the host is wholly
// put back or wholly restored, no journal left, and the run ends 187.
TEST_P(SignalDuringPutBack, IsHeldUntilEverythingIsBack) {
  const SignalCase& c = GetParam();
  const bool recovering = c.operation == "-i";
  const RestoreReference restoreRef = recovering ? RestoreReference{} : restoreReference();
  const std::vector<std::string>& trace = recovering ? recoveryTrace(KillPoint::Late) : restoreRef.trace;
  ASSERT_GT(trace.size(), 10u) << "too few calls to interrupt";
  const std::size_t point = trace.size() / 2;
  SCOPED_TRACE("signalled after call " + trace[point - 1]);
  Host host;
  Sandbox& sandbox = host.sandbox;
  if (recovering) {
    ASSERT_NO_FATAL_FAILURE(killConfigureRun(sandbox, callNumber(KillPoint::Late)));
  } else {
    const RunResult configure = runTessary(sandbox, {"-c"});
    ASSERT_EQ(configure.exitCode, 0) << configure.err;
  }
  const RunResult run = sandbox.shell(
      preloadedTessary("KILL_AT=" + std::to_string(point) + " KILL_SIGNAL=" + std::to_string(c.signal), c.operation));
  EXPECT_EQ(run.exitCode, INTERRUPTED) << run.err;
  EXPECT_EQ(lastLine(run.err), "Interrupted by " + c.name + ": what was being put back was finished first") << run.err;
  const HostState expected = recovering ? completeRunReference().initial : restoreRef.restored;
  EXPECT_EQ(joined(differences(expected, snapshot(sandbox))), "");
  EXPECT_FALSE(sandbox.exists(JOURNAL));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalDuringPutBack,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", "-i"}, SignalCase{SIGHUP, "SIGHUP", "-i"},
                                           SignalCase{SIGTERM, "SIGTERM", "-r"}, SignalCase{SIGINT, "SIGINT", "-r"}),
                         [](const ::testing::TestParamInfo<SignalCase>& c) {
                           return c.param.name + (c.param.operation == "-i" ? "DuringRecovery" : "DuringRestore");
                         });

// ---------------------------------------------------------------------------------------------
// A journal that cannot be written.

// How many calls `call` on the journal's entries file the complete run makes before its first
// rename onto path.
long entriesCallsBefore(const std::string& call, const std::string& path) {
  long calls = 0;
  for (const std::string& line : completeRunReference().trace) {
    if (callOf(line) == "rename" && pathOf(line) == path) return calls;
    calls += callOf(line) == call && pathOf(line) == ENTRIES;
  }
  throw std::runtime_error("the complete run renamed nothing onto " + path);
}

// The journal cannot be written: its file system has room for a few KiB only, so the copies of
// the originals do not fit (whether the state directory is an empty mount point or holds
// tessary's other state), or a write or a flush of its entries fails, the last before common-auth
// is rewritten (after nsswitch.conf was). The run stops before the change the journal could not
// guard, puts back what it changed and ends 178, naming the journal and why.
TEST(JournalWrite, AFailureStopsTheRunBeforeTheChange) {
  struct Case {
    std::string name;
    std::string lay;        // shell commands that lay the fault; "" for none
    std::string variables;  // of the kill library, which is preloaded when there are any
    std::string reason;
  };
  const std::string tmpfs =
      "mkdir -p " + STATE_DIRECTORY + " && mount -t tmpfs -o size=8k,mode=0755 tmpfs " + STATE_DIRECTORY;
  const std::vector<Case> cases = {
      {"a full file system", tmpfs, "", "No space left on device"},
      {"a full file system holding the PAM files directory",
       tmpfs + " && mkdir -m 0755 " + STATE_DIRECTORY + "/pam-files", "", "No space left on device"},
      {"a write of the entries that fails", "",
       "FAIL_CALL=write FAIL_PATH=" + ENTRIES +
           " FAIL_ERRNO=28 FAIL_SKIP=" + std::to_string(entriesCallsBefore("write", COMMON_AUTH) - 1),
       "No space left on device"},
      {"a flush of the entries that fails", "",
       "FAIL_CALL=fsync FAIL_PATH=" + ENTRIES +
           " FAIL_SKIP=" + std::to_string(entriesCallsBefore("fsync", COMMON_AUTH) - 1),
       "Input/output error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    Sandbox& sandbox = host.sandbox;
    const HostState before = snapshot(sandbox);
    if (!c.lay.empty()) {
      const RunResult laid = sandbox.shell(c.lay);
      ASSERT_EQ(laid.exitCode, 0) << laid.err;
    }
    const RunResult run = c.variables.empty() ? runTessary(sandbox, {"-c"})
                                              : sandbox.shell(preloadedConfigure(c.variables + " KILL_TRACE=" + TRACE));
    if (!c.variables.empty()) {
      // The call that failed came after nsswitch.conf was rewritten: there is something to put back.
      const std::string trace = sandbox.readFile(TRACE).value_or("");
      EXPECT_TRUE(containsText(trace, " rename " + NSSWITCH + "\n")) << trace;
    }
    EXPECT_EQ(run.exitCode, BACKUP_FAILED) << run.err;
    const std::string last = lastLine(run.err);
    EXPECT_EQ(last.rfind("Cannot write the journal of this run in " + JOURNAL + ": ", 0), 0u) << run.err;
    EXPECT_TRUE(containsText(last, c.reason)) << run.err;
    EXPECT_TRUE(containsText(last, "; the run stopped before changing /")) << run.err;
    EXPECT_EQ(joined(differences(before, snapshot(sandbox))), "");
  }
}

// ---------------------------------------------------------------------------------------------
// The put-back killed at each of its calls.

// Where the sweep kills: the recovery after a configure run killed early, halfway or late, or
// the rollback of a configure run that failed at the password change.
enum class Sweep { RecoveryAfterEarlyKill, RecoveryAfterMiddleKill, RecoveryAfterLateKill, Rollback };

std::string nameOf(Sweep sweep) {
  switch (sweep) {
    case Sweep::RecoveryAfterEarlyKill:
      return "RecoveryAfterEarlyKill";
    case Sweep::RecoveryAfterMiddleKill:
      return "RecoveryAfterMiddleKill";
    case Sweep::RecoveryAfterLateKill:
      return "RecoveryAfterLateKill";
    case Sweep::Rollback:
      return "Rollback";
  }
  return "";
}

void PrintTo(Sweep sweep, std::ostream* out) { *out << nameOf(sweep); }

// A trace line as it would be in any run: the random part of a temporary name and the minute of
// a time-stamped backup left out.
std::string comparable(const std::string& traceLine) {
  std::string path = pathOf(traceLine);
  const std::size_t temporary = path.find(".tmp-");
  if (temporary != std::string::npos) path = path.substr(0, temporary + 5);
  if (isTimeStampedBackup(path.substr(0, path.find(".tmp-")))) path = MINUTE_BACKUP;
  return callOf(traceLine) + " " + path;
}

// The calls of a configure run that the agent fails at the password change, and how many of
// them are the forward run's (those it shares with a complete run): the rest roll it back.
struct RollbackReference {
  std::vector<std::string> trace;
  std::size_t forward = 0;
};

const RollbackReference& rollbackReference() {
  static const RollbackReference made = [] {
    Host host({"setMachinePassword"});
    Sandbox& sandbox = host.sandbox;
    const RunResult run = sandbox.shell(preloadedConfigure("KILL_TRACE=" + TRACE));
    if (run.exitCode == 0) throw std::runtime_error("the run with the password change refused succeeded");
    const std::vector<std::string> left = differences(completeRunReference().initial, snapshot(sandbox));
    if (!left.empty()) throw std::runtime_error("the rollback left the host changed:\n" + joined(left));
    RollbackReference reference;
    reference.trace = lines(sandbox.readFile(TRACE).value_or(""));
    const std::vector<std::string>& complete = completeRunReference().trace;
    while (reference.forward < reference.trace.size() && reference.forward < complete.size() &&
           comparable(reference.trace[reference.forward]) == comparable(complete[reference.forward]))
      ++reference.forward;
    return reference;
  }();
  return made;
}

class KilledPutBack : public ::testing::TestWithParam<Sweep> {};

// The recovery or rollback killed with SIGKILL right after one of its calls: the run after it
// (tessary -i) leaves the host as before the configure run, with no journal.
TEST_P(KilledPutBack, TheNextRunPutsEverythingBack) {
  const Sweep sweep = GetParam();
  const bool rollback = sweep == Sweep::Rollback;
  const KillPoint configureKill = sweep == Sweep::RecoveryAfterEarlyKill    ? KillPoint::Early
                                  : sweep == Sweep::RecoveryAfterMiddleKill ? KillPoint::Middle
                                                                            : KillPoint::Late;
  const std::vector<std::string>& trace = rollback ? rollbackReference().trace : recoveryTrace(configureKill);
  const std::size_t first = rollback ? rollbackReference().forward : 0;
  if (rollback) {
    ASSERT_GT(first, 100u) << "the forward run was not found in the failed run's calls";
    ASSERT_GT(trace.size(), first + 10) << "too few calls rolled back";
  } else {
    ASSERT_GT(trace.size(), 3u) << "too few calls of the recovery";
  }
  // A kill right after a flush leaves what a kill before it leaves (it is no power cut).
  std::vector<long> points;
  for (std::size_t i = first; i < trace.size(); ++i)
    if (callOf(trace[i]) != "fsync" && callOf(trace[i]) != "fdatasync") points.push_back(static_cast<long>(i) + 1);

  const Reference& ref = completeRunReference();
  std::vector<std::string> bad;
  long tried = 0;
  for (std::size_t i = 0; i < points.size(); i += STRIDE) {
    const long k = points[i];
    const std::string point = "kill after call " + trace[static_cast<std::size_t>(k - 1)];
    SCOPED_TRACE(point);
    Host host(rollback ? std::vector<std::string>{"setMachinePassword"} : std::vector<std::string>{});
    Sandbox& sandbox = host.sandbox;
    if (!rollback) {
      ASSERT_NO_FATAL_FAILURE(killConfigureRun(sandbox, callNumber(configureKill)));
    }
    const std::string variables = "KILL_AT=" + std::to_string(k) + " KILL_TRACE=" + TRACE;
    const RunResult killed =
        sandbox.shell(rollback ? preloadedConfigure(variables) : preloadedTessary(variables, "-i"));
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    const std::vector<std::string> killedTrace = lines(sandbox.readFile(TRACE).value_or(""));
    ASSERT_EQ(static_cast<long>(killedTrace.size()), k);
    ASSERT_EQ(callOf(killedTrace.back()), callOf(trace[static_cast<std::size_t>(k - 1)]));
    ++tried;

    const RunResult next = runTessary(sandbox, {"-i"});
    if (next.exitCode != 0) bad.push_back(point + ": tessary -i after the kill failed: " + next.err);
    if (sandbox.exists(JOURNAL)) bad.push_back(point + ": the journal is left after tessary -i: " + next.err);
    for (const std::string& difference : differences(ref.initial, snapshot(sandbox)))
      bad.push_back(point + ": after tessary -i " + difference);
  }
  std::cout << nameOf(sweep) << ": kill points tried: " << tried << " (of " << points.size() << " after "
            << trace.size() - first << " calls); bad states: " << bad.size() << "\n";
  for (const std::string& problem : bad) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Sweeps, KilledPutBack,
                         ::testing::Values(Sweep::RecoveryAfterEarlyKill, Sweep::RecoveryAfterMiddleKill,
                                           Sweep::RecoveryAfterLateKill, Sweep::Rollback),
                         [](const ::testing::TestParamInfo<Sweep>& c) { return nameOf(c.param); });

}  // namespace
