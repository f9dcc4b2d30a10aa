// The configure and restore steps against a file system that fails any call, fills up, is
// read-only or crashes after any call: every file is old or new, never missing or part-written,
// a backup always holds the original, and a following run ends where an undisturbed one does.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "setup/system_paths.h"
#include "support/exception.h"
#include "support/files.h"
#include "support/path.h"
#include "support/props.h"
#include "tests/unit/fake_file_system.h"

namespace {

using tessary_test::FakeFileSystem;
using Files = std::map<std::string, FakeFileSystem::File>;

const std::string PAM_SAMPLE = std::string(TESSARY_TEST_DATA_DIR) + "/pam-corpus/debian-winbind/etc/pam.d";

// A Debian host with winbind in the name-service switch and in its PAM stack, and the agent's
// configuration file; some files with modes, owners and attributes of their own.
void layHost(FakeFileSystem& fs) {
  fs.lay(syspath::NSSWITCH, "passwd:         files winbind\ngroup:          files winbind\nhosts: files dns\n", 0644);
  fs.files[syspath::NSSWITCH].attributes = {{"security.selinux", "system_u:object_r:etc_t:s0"}};
  fs.durable = fs.files;
  for (const std::string& path : kivo::listDirectory(PAM_SAMPLE)) {
    std::string content;
    ASSERT_TRUE(kivo::readFileIfExists(path, content)) << path;
    fs.lay(std::string(syspath::PAM_DIRECTORY) + kivo::Path(path).name(), content, 0644);
  }
  fs.lay(kivo::AGENT_CONFIG_PATH, "# agent settings\nlog.level: 3\n", 0640);
  fs.files[kivo::AGENT_CONFIG_PATH].gid = 27;
  fs.durable = fs.files;
}

struct Step {
  const char* name;
  std::function<void(SambaSetup&)> run;
};

const Step CONFIGURE[] = {
    {"name-service switch", [](SambaSetup& s) { s.disableWinbindNSS(); }},
    {"PAM", [](SambaSetup& s) { s.disableWinbindPAM(); }},
    {"agent configuration", [](SambaSetup& s) { s.updateZenthraConf(); }},
};

void restoreAll(SambaSetup& setup) {
  setup.restoreBackup(syspath::NSSWITCH);
  setup.restoreBackup(kivo::AGENT_CONFIG_PATH);
  for (const std::string& path : kivo::listDirectory(PAM_SAMPLE))
    setup.restoreBackup(std::string(syspath::PAM_DIRECTORY) + kivo::Path(path).name());
}

enum class Outcome { DONE, FAILED, CRASHED };

// Runs one step on fs as a fresh run would; a crash leaves fs as the disk would after it.
Outcome runStep(FakeFileSystem& fs, const std::function<void(SambaSetup&)>& step, int* code = nullptr) {
  SetupParams params;
  params.basePath = "/opt/zenthra/samba";
  SambaSetup setup(fs);
  setup.params = &params;
  try {
    step(setup);
    return Outcome::DONE;
  } catch (const FakeFileSystem::Crash&) {
    fs.crash();
    return Outcome::CRASHED;
  } catch (const kivo::KIVOException& failure) {
    if (code != nullptr) *code = failure.rc();
    return Outcome::FAILED;
  }
}

// What a run of step leaves on a host in state before, when nothing goes wrong.
Files undisturbed(const Files& before, const std::function<void(SambaSetup&)>& step, int* calls = nullptr) {
  FakeFileSystem fs;
  fs.files = fs.durable = before;
  EXPECT_EQ(runStep(fs, step), Outcome::DONE);
  if (calls != nullptr) *calls = fs.calls();
  return fs.files;
}

bool sameFile(const FakeFileSystem::File& a, const FakeFileSystem::File& b) {
  return a.content == b.content && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
         a.attributes == b.attributes && a.link == b.link && a.target == b.target;
}

// Every path is as before or as after, whole, with its mode, owner and attributes; one that
// both states hold is never missing. Other names (temporary files) only after a crash.
void expectOldOrNew(const Files& now, const Files& before, const Files& after, bool crashed, const std::string& what) {
  std::map<std::string, bool> paths;
  for (const auto& entry : before) paths[entry.first] = true;
  for (const auto& entry : after) paths[entry.first] = true;
  for (const auto& [path, unused] : paths) {
    const auto is = now.find(path);
    const auto was = before.find(path);
    const auto will = after.find(path);
    if (is == now.end()) {
      EXPECT_TRUE(was == before.end() || will == after.end()) << what << ": " << path << " is missing";
      continue;
    }
    const bool old = was != before.end() && sameFile(is->second, was->second);
    const bool fresh = will != after.end() && sameFile(is->second, will->second);
    EXPECT_TRUE(old || fresh) << what << ": " << path << " holds \"" << is->second.content << "\"";
  }
  for (const auto& entry : now)
    EXPECT_TRUE(paths.count(entry.first) || crashed) << what << ": " << entry.first << " is left";
}

// Runs step on a host in state before with a fault planned on fs, checks what it leaves, then
// runs it again undisturbed and expects the end of an undisturbed run.
void expectRecovery(FakeFileSystem& fs, const Files& before, const Step& step, const Files& after,
                    const std::string& what) {
  const Outcome outcome = runStep(fs, step.run);
  expectOldOrNew(fs.files, before, after, outcome == Outcome::CRASHED, what);
  FakeFileSystem again;
  again.files = again.durable = fs.files;
  ASSERT_EQ(runStep(again, step.run), Outcome::DONE) << what;
  for (const auto& [path, file] : after) {
    ASSERT_TRUE(again.files.count(path)) << what << ": " << path << " missing after the next run";
    EXPECT_TRUE(sameFile(again.files.at(path), file)) << what << ": " << path << " after the next run";
  }
  EXPECT_EQ(again.files.size(), after.size()) << what << ": leftovers after the next run";
}

// The host before each step: the configure steps one after another, then restore.
std::vector<std::pair<Step, Files>> stepsWithTheirHosts() {
  FakeFileSystem host;
  layHost(host);
  std::vector<std::pair<Step, Files>> steps;
  Files state = host.files;
  for (const Step& step : CONFIGURE) {
    steps.emplace_back(step, state);
    state = undisturbed(state, step.run);
  }
  steps.emplace_back(Step{"restore", restoreAll}, state);
  return steps;
}

TEST(FileChanges, AnUndisturbedRunChangesTheFilesAndRestoreGivesThemBack) {
  FakeFileSystem host;
  layHost(host);
  Files state = host.files;
  for (const Step& step : CONFIGURE) state = undisturbed(state, step.run);
  EXPECT_EQ(state.at(syspath::NSSWITCH).content,
            "#~~ passwd:         files winbind\npasswd:         files \n"
            "#~~ group:          files winbind\ngroup:          files \nhosts: files dns\n");
  EXPECT_EQ(state.at(syspath::NSSWITCH).attributes, host.files.at(syspath::NSSWITCH).attributes);
  EXPECT_EQ(state.at(std::string(syspath::NSSWITCH) + syspath::BACKUP_SUFFIX).content,
            host.files.at(syspath::NSSWITCH).content);
  const std::string commonAuth = std::string(syspath::PAM_DIRECTORY) + "common-auth";
  for (const std::string& line : linetest::splitLines(state.at(commonAuth).content))
    EXPECT_TRUE(line.find("pam_winbind") == std::string::npos || line[0] == '#' ||
                line.find("pam_deny.so\t# in place of pam_winbind") != std::string::npos)
        << line;
  EXPECT_EQ(state.at(kivo::AGENT_CONFIG_PATH).mode, 0640u);
  EXPECT_EQ(state.at(kivo::AGENT_CONFIG_PATH).gid, 27u);
  EXPECT_NE(state.at(kivo::AGENT_CONFIG_PATH).content.find("/opt/zenthra/samba"), std::string::npos);

  const Files restored = undisturbed(state, restoreAll);
  ASSERT_EQ(restored.size(), host.files.size());
  for (const auto& [path, file] : host.files) EXPECT_TRUE(sameFile(restored.at(path), file)) << path;
}

TEST(FileChanges, ACrashAfterAnyCallLeavesOldOrNewFilesAndTheNextRunFinishes) {
  for (const auto& [step, before] : stepsWithTheirHosts()) {
    int calls = 0;
    const Files after = undisturbed(before, step.run, &calls);
    ASSERT_GT(calls, 0);
    for (int n = 1; n <= calls; ++n) {
      FakeFileSystem fs;
      fs.files = fs.durable = before;
      fs.crashAfter(n);
      expectRecovery(fs, before, step, after, std::string(step.name) + ", crash after call " + std::to_string(n));
    }
  }
}

TEST(FileChanges, AnyFailedCallLeavesOldOrNewFilesAndTheNextRunFinishes) {
  for (const auto& [step, before] : stepsWithTheirHosts()) {
    const Files after = undisturbed(before, step.run);
    for (int kind = 0; kind < FakeFileSystem::CALL_KINDS; ++kind)
      for (const int err : {EIO, ENOSPC}) {
        // Each call of the kind in turn, until a run makes fewer calls of it than that.
        for (int n = 1;; ++n) {
          FakeFileSystem fs;
          fs.files = fs.durable = before;
          fs.failAt(static_cast<FakeFileSystem::Call>(kind), n, err);
          const std::string what = std::string(step.name) + ", call kind " + std::to_string(kind) + " #" +
                                   std::to_string(n) + " fails with " + std::to_string(err);
          expectRecovery(fs, before, step, after, what);
          if (!fs.failed()) break;
        }
      }
  }
}

TEST(FileChanges, AFullDiskOrAReadOnlyTreeStopsTheStepAndChangesNothing) {
  for (const auto& [step, before] : stepsWithTheirHosts())
    for (const bool readOnly : {false, true}) {
      FakeFileSystem fs;
      fs.files = fs.durable = before;
      fs.readOnly = readOnly;
      fs.capacity = readOnly ? fs.capacity : fs.used();
      const std::string what = std::string(step.name) + (readOnly ? ", read-only" : ", full disk");
      int code = 0;
      const Outcome outcome = runStep(fs, step.run, &code);
      // Restore takes no room and PAM reports a file it cannot replace and goes on; the
      // others stop with their own result code.
      const std::string name = step.name;
      if (name == "name-service switch" || name == "agent configuration") {
        EXPECT_EQ(outcome, Outcome::FAILED) << what;
      }
      EXPECT_TRUE(outcome != Outcome::FAILED || code > 0) << what;
      if (name == "restore" && !readOnly) continue;
      ASSERT_EQ(fs.files.size(), before.size()) << what;
      for (const auto& [path, file] : before) EXPECT_TRUE(sameFile(fs.files.at(path), file)) << what << ": " << path;
    }
}

}  // namespace
