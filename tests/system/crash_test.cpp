// A configure run killed with SIGKILL right after each of its calls that change a file, each
// time in a fresh throwaway root: every file it touches must be as before or as configured; the
// next run (tessary -i) must find the run's journal and put every file back as it was before;
// restore must then find the originals in place and a new run must complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/host_snapshot.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

// The parallel parts the kill points are dealt into, so each part stays short.
constexpr int PARTS = 4;
// The sanitizer build, several times slower, tries every fifteenth kill point: the unit tests
// run the journal's recovery after every call under the sanitizers.
#ifdef TESSARY_SANITIZED
constexpr std::size_t STRIDE = 15;
#else
constexpr std::size_t STRIDE = 1;
#endif

// What one kill left: states that are neither before nor after, and temporary files left behind.
struct Outcome {
  std::vector<std::string> bad;
  std::map<std::string, std::vector<std::string>> leftovers;  // kind → paths
};

void checkAfterKill(const Sandbox& sandbox, const Reference& ref, Outcome& outcome) {
  const HostState now = snapshot(sandbox);
  std::set<std::string> paths;
  for (const HostState* state : {&ref.initial, &ref.configured, &now})
    for (const auto& entry : *state) paths.insert(entry.first);
  for (const std::string& path : paths) {
    if (path == SECRETS) continue;
    const std::string found = at(now, path);
    if (found == at(ref.initial, path) || found == at(ref.configured, path)) continue;
    const std::string kind = temporaryKind(path);
    if (!kind.empty() && at(ref.initial, path) == "absent" && at(ref.configured, path) == "absent") {
      outcome.leftovers[kind].push_back(path);
      continue;
    }
    outcome.bad.push_back(path + " is " + found + "; before: " + at(ref.initial, path) +
                          "; configured: " + at(ref.configured, path));
  }
  // The secrets database is missing, or it opens and holds only records of the complete run.
  std::string failure;
  const auto secrets = secretsRecords(sandbox, SECRETS, failure);
  if (!failure.empty()) outcome.bad.push_back(failure);
  if (secrets)
    for (const std::string& record : *secrets)
      if (ref.secrets.count(record) == 0) outcome.bad.push_back("secrets record not of a complete run: " + record);
}

// The next root run, whatever it is for, puts back what the killed run changed: every watched
// path as before the run (the secrets database as the run and the agent left it), and no
// journal left. A run killed while it removed its journal had ended: it stays configured.
void checkRecovery(const Sandbox& sandbox, const Reference& ref, Outcome& outcome) {
  // A journal with a record of a change and no commit record is one to put back; one without
  // (killed before its first record, or after its commit) goes without a word.
  const std::string entries = sandbox.readFile(JOURNAL + "/entries").value_or("");
  const auto count = [&entries](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = entries.find(text); at != std::string::npos; at = entries.find(text, at + 1)) ++n;
    return n;
  };
  const bool journal = count("\"kind\":") > count("\"kind\":\"put\"") && count("\"finished\"") == 0;
  const RunResult next = runTessary(sandbox, {"-i"});
  if (next.exitCode != 0) outcome.bad.push_back("tessary -i after the kill failed: " + next.err);
  if (journal != containsText(next.err, "A configure run did not finish: putting back what it changed.\n"))
    outcome.bad.push_back("tessary -i said " + next.err + (journal ? " with" : " without") + " a journal");
  if (sandbox.exists(JOURNAL)) outcome.bad.push_back("the journal is left after tessary -i: " + next.err);
  const HostState now = snapshot(sandbox);
  auto differences = [&now](const HostState& expected) {
    std::set<std::string> paths;
    for (const HostState* state : {&expected, &now})
      for (const auto& entry : *state) paths.insert(entry.first);
    std::vector<std::string> found;
    for (const std::string& path : paths)
      if (path != SECRETS && at(now, path) != at(expected, path))
        found.push_back("after tessary -i " + path + " is " + at(now, path) + ", not " + at(expected, path));
    return found;
  };
  const std::vector<std::string> fromBefore = differences(ref.initial);
  if (fromBefore.empty() || (!journal && differences(ref.configured).empty())) return;
  outcome.bad.insert(outcome.bad.end(), fromBefore.begin(), fromBefore.end());
}

// After a run that ended (killed while it removed its journal), restore brings back the
// originals; after one that was put back, there is nothing to restore. Either way a new run
// then configures the host as a complete run does: tried after every fourth kill, and after
// every run that had ended (a host put back as it was is the complete run's starting point).
void checkRestoreAndRerun(const Sandbox& sandbox, const Reference& ref, long point, Outcome& outcome) {
  const bool configured = describePath(sandbox, RESTORED_FILES[0]) != at(ref.initial, RESTORED_FILES[0]);
  if (!configured && point % 4 != 0) return;
  const RunResult restore = configured ? runTessary(sandbox, {"-r"}) : RunResult{};
  // 186: a run killed before its first backup left nothing to put back.
  if (restore.exitCode != 0 && restore.exitCode != 186) outcome.bad.push_back("tessary -r failed: " + restore.err);
  for (const char* path : RESTORED_FILES) {
    const std::string found = describePath(sandbox, path);
    if (found != at(ref.initial, path))
      outcome.bad.push_back(std::string("after -r ") + path + " is " + found + ", not " + at(ref.initial, path));
  }

  const RunResult again = runTessary(sandbox, {"-c"});
  if (again.exitCode != 0) {
    outcome.bad.push_back("the run after the kill and -r failed (" + std::to_string(again.exitCode) +
                          "): " + again.err);
    return;
  }
  // Everything as a complete run leaves it, temporary files that the kill left behind removed,
  // but for the time-stamped backups, of which a run in another minute makes one more.
  const HostState now = snapshot(sandbox);
  std::set<std::string> paths;
  for (const HostState* state : {&ref.configured, &now})
    for (const auto& entry : *state) paths.insert(entry.first);
  for (const std::string& path : paths) {
    if (path == SECRETS || path == MINUTE_BACKUP) continue;
    if (at(now, path) != at(ref.configured, path))
      outcome.bad.push_back("after -r and -c " + path + " is " + at(now, path) + ", not " + at(ref.configured, path));
  }
  std::string failure;
  if (secretsRecords(sandbox, SECRETS, failure) != std::optional<std::set<std::string>>(ref.secrets))
    outcome.bad.push_back("after -r and -c the secrets records differ from a complete run's " + failure);
}

class KilledConfigureRun : public ::testing::TestWithParam<int> {};

TEST_P(KilledConfigureRun, LeavesEveryFileBeforeOrAfterAndRestoreAndRerunWork) {
  const Reference& ref = completeRunReference();
  const long calls = static_cast<long>(ref.trace.size());
  ASSERT_GT(calls, 50) << "too few calls that change files were seen; is the preload working?";
  // A kill right after a flush leaves what a kill before it leaves (it is no power cut).
  std::vector<long> points;
  for (long k = 1; k <= calls; ++k) {
    const std::string call = callOf(ref.trace[static_cast<std::size_t>(k - 1)]);
    if (call != "fsync" && call != "fdatasync") points.push_back(k);
  }
  long tried = 0;
  std::map<std::string, std::set<long>> leftovers;  // kind → kill points
  std::map<std::string, std::string> examples;      // kind → one path left
  std::vector<std::string> bad;
  for (std::size_t i = static_cast<std::size_t>(GetParam()) * STRIDE; i < points.size(); i += PARTS * STRIDE) {
    const long k = points[i];
    const std::string point = "kill after call " + ref.trace[static_cast<std::size_t>(k - 1)];
    SCOPED_TRACE(point);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    const RunResult killed = sandbox.shell(preloadedConfigure("KILL_AT=" + std::to_string(k) + " KILL_TRACE=" + TRACE));
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    // The run died where the complete run made the same call.
    const std::vector<std::string> trace = lines(sandbox.readFile(TRACE).value_or(""));
    ASSERT_EQ(static_cast<long>(trace.size()), k);
    ASSERT_EQ(callOf(trace.back()), callOf(ref.trace[static_cast<std::size_t>(k - 1)]));
    ++tried;

    Outcome outcome;
    checkAfterKill(sandbox, ref, outcome);
    checkRecovery(sandbox, ref, outcome);
    checkRestoreAndRerun(sandbox, ref, k, outcome);
    for (const auto& [kind, paths] : outcome.leftovers) {
      leftovers[kind].insert(k);
      examples.emplace(kind, paths.front());
    }
    for (const std::string& problem : outcome.bad) bad.push_back(point + ": " + problem);
  }
  std::ostringstream report;
  report << "kill points tried in this part: " << tried << " (of " << points.size() << " after " << calls
         << " calls that change files); bad states: " << bad.size() << "\n";
  for (const auto& [kind, where] : leftovers) {
    report << "left " << kind << " (such as " << examples[kind] << ") after " << where.size() << " kill(s):";
    for (long k : where) report << " " << k;
    report << "\n";
  }
  std::cout << report.str();
  for (const std::string& problem : bad) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Parts, KilledConfigureRun, ::testing::Range(0, PARTS));

// SIGTERM, SIGINT or SIGHUP at a point of the run: the change in flight finishes, the run puts
// back everything it changed, says so, and ends with a code of its own.
TEST(InterruptedConfigureRun, PutsBackEverythingAndEndsWith187) {
  const Reference& ref = completeRunReference();
  const long calls = static_cast<long>(ref.trace.size());
  const std::pair<int, long> cases[] = {{SIGTERM, calls / 4}, {SIGINT, calls / 2}, {SIGHUP, calls * 3 / 4}};
  for (const auto& [signal, point] : cases) {
    const std::string what =
        std::string(strsignal(signal)) + " after call " + ref.trace[static_cast<std::size_t>(point - 1)];
    SCOPED_TRACE(what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    const RunResult interrupted = sandbox.shell(
        preloadedConfigure("KILL_AT=" + std::to_string(point) + " KILL_SIGNAL=" + std::to_string(signal)));
    EXPECT_EQ(interrupted.exitCode, 187) << interrupted.err;
    // What was put back, then why the run stopped, last.
    const std::vector<std::string> said = lines(interrupted.err);
    ASSERT_GE(said.size(), 2u) << interrupted.err;
    EXPECT_EQ(said[said.size() - 2].rfind("Rolled back ", 0), 0u) << interrupted.err;
    EXPECT_EQ(said.back(), std::string("Interrupted by ") +
                               (signal == SIGTERM  ? "SIGTERM"
                                : signal == SIGINT ? "SIGINT"
                                                   : "SIGHUP") +
                               ": what the run had changed is put back")
        << interrupted.err;
    EXPECT_FALSE(sandbox.exists(JOURNAL));
    const HostState now = snapshot(sandbox);
    std::set<std::string> paths;
    for (const HostState* state : {&ref.initial, &now})
      for (const auto& entry : *state) paths.insert(entry.first);
    for (const std::string& path : paths) {
      if (path == SECRETS) continue;
      EXPECT_EQ(at(now, path), at(ref.initial, path)) << path;
    }
  }
}

}  // namespace
