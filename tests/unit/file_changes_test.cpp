// The configure and restore steps against a file system that fails any call, fills up, is
// read-only or crashes after any call, and programs that fail: every file is old or new, never
// missing or part-written, a backup always holds the original, and a following run ends where
// an undisturbed one does.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/files/run_places.h"
#include "setup/idexport/export_run.h"
#include "setup/run.h"
#include "setup/smbconf/line_tests.h"
#include "setup/smbconf/smb_conf_steps.h"
#include "setup/sysconf/sysconf_steps.h"
#include "setup/system_paths.h"
#include "support/exception.h"
#include "support/files.h"
#include "support/journaling_file_system.h"
#include "support/libtdb.h"
#include "support/path.h"
#include "support/programs.h"
#include "support/props.h"
#include "support/run_journal.h"
#include "support/system_error.h"
#include "tests/unit/fake_file_system.h"
#include "tests/unit/fake_programs.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::FakeFileSystem;
using tessary_test::FakePrograms;
using Files = std::map<std::string, FakeFileSystem::File>;

const char* const SMB_CONF = "/etc/samba/smb.conf";
const char* const BASE_PATH = "/opt/zenthra/samba";

// winbind's idmap database, a real one (the scan reads it with libtdb), laid in the fake file
// system with the same bytes (the configure run's copy of it goes through the file system).
const std::string& idmapDirectory() {
  static const tessary_test::ScratchDir dir;
  static const std::string path = [] {
    kivo::LibTdbSo db("");
    EXPECT_EQ(db.open(dir / "winbindd_idmap.tdb", O_RDWR | O_CREAT, 0600), 0);
    EXPECT_EQ(db.write("UID 500", "S-1-5-21-1-2-3-1104", 20), 0);
    EXPECT_EQ(db.write("S-1-5-21-1-2-3-1104", "UID 500", 8), 0);
    EXPECT_EQ(db.close(), 0);
    return dir.path();
  }();
  return path;
}

// The files with the time stamp of smb.conf's time-stamped copies left out of their names, so
// that runs in different minutes compare; of two copies the earliest, the original, is kept.
Files unstamped(const Files& files) {
  static const std::regex STAMP("-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}$");
  Files out;
  for (const auto& [path, file] : files) out.emplace(std::regex_replace(path, STAMP, "-<time stamp>"), file);
  return out;
}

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
  // The administrator's smb.conf, the Samba build's commands, the package command one of them
  // replaces, dpkg, and winbind's database.
  fs.lay(SMB_CONF, "[global]\n   workgroup = OLD\n   security = user\n   log level = 2\n\n[data]\n   path = /srv\n");
  fs.lay(std::string(BASE_PATH) + "/sbin/smbd", "#!smbd\n", 0755);
  fs.lay(std::string(BASE_PATH) + "/bin/net", "#!net\n", 0755);
  fs.lay("/usr/bin/net", "#!debian net\n", 0755);
  fs.lay("/usr/bin/dpkg-query", "#!dpkg-query\n", 0755);
  const std::string database = idmapDirectory() + "/winbindd_idmap.tdb";
  std::string bytes;
  ASSERT_TRUE(kivo::readFileIfExists(database, bytes, SIZE_MAX));
  fs.lay(database, bytes, 0600);
  fs.durable = fs.files;
}

struct Step {
  const char* name;
  std::function<void(Run&)> run;
};

// The edits that restore takes back whole.
const Step EDITS[] = {
    {"name-service switch", [](Run& run) { hostconfig::disableWinbindNSS(run); }},
    {"PAM", [](Run& run) { hostconfig::disableWinbindPAM(run); }},
    {"agent configuration", [](Run& run) { hostconfig::updateZenthraConf(run); }},
};

// The configure run's steps that change files, in its order: the edits, the ID export's copy
// of the database, smb.conf (and the test share's directory), and the command links.
const Step CONFIGURE[] = {
    EDITS[0],
    EDITS[1],
    {"ID export", [](Run& run) { idexport::ExportRun(run).genExportFiles(true); }},
    {"smb.conf", [](Run& run) { smbconf::modifySmbConf(run); }},
    EDITS[2],
    {"command links", [](Run& run) { discovery::genSymLinks(run); }},
};

void restoreAll(Run& run) {
  files::restoreBackup(run, syspath::NSSWITCH);
  files::restoreBackup(run, kivo::AGENT_CONFIG_PATH);
  for (const std::string& path : kivo::listDirectory(PAM_SAMPLE))
    files::restoreBackup(run, std::string(syspath::PAM_DIRECTORY) + kivo::Path(path).name());
}

enum class Outcome { DONE, FAILED, CRASHED };

// Runs one step on fs (changes made through changes, fs itself when null) as a fresh run would;
// a crash leaves fs as the disk would after it.
Outcome runStep(FakeFileSystem& fs, const std::function<void(Run&)>& step, int* code = nullptr,
                FakePrograms* programs = nullptr, kivo::FileSystem* changes = nullptr) {
  SetupParams params;
  params.basePath = BASE_PATH;
  // The test share's directory is there: a run that cannot make it writes smb.conf without the
  // share, as it says, which is neither the old file nor the new one.
  if (!fs.isDirectory("/samba-test")) fs.layDirectory("/samba-test", 0777, 0);
  FakePrograms quiet;
  Run run(params, changes != nullptr ? *changes : fs, programs != nullptr ? *programs : quiet);
  run.host.realm = "EXAMPLE.COM";
  run.host.ntlmDomain = "EXAMPLE";
  run.host.shortHostName = "FILESRV";
  run.host.velapiLibraryPath = "/usr/share/quorix/lib/libvelapi.so";
  run.host.interop.sambaInfo.smbConfPath = SMB_CONF;
  run.host.interop.sambaInfo.idmapDir = idmapDirectory();
  try {
    step(run);
    return Outcome::DONE;
  } catch (const FakeFileSystem::Crash&) {
    fs.crash();
    return Outcome::CRASHED;
  } catch (const kivo::KIVOException& failure) {
    if (code != nullptr) *code = failure.rc();
    return Outcome::FAILED;
  } catch (const kivo::JournalFailure&) {
    return Outcome::FAILED;
  }
}

// What a run of step leaves on a host in state before, when nothing goes wrong.
Files undisturbed(const Files& before, const std::function<void(Run&)>& step, int* calls = nullptr) {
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
void expectOldOrNew(const Files& stampedNow, const Files& before, const Files& stampedAfter, bool crashed,
                    const std::string& what) {
  const Files now = unstamped(stampedNow);
  const Files after = unstamped(stampedAfter);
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
  // The merged smb.conf that could not take the file's place stays beside it, complete.
  const std::string merged = std::string(SMB_CONF) + "-ZENTHRA";
  for (const auto& entry : now)
    EXPECT_TRUE(paths.count(entry.first) || crashed || entry.first == merged)
        << what << ": " << entry.first << " is left";
}

// Runs step on a host in state before with a fault planned on fs, checks what it leaves, then
// runs it again undisturbed and expects the end of an undisturbed run.
void expectRecovery(FakeFileSystem& fs, const Files& before, const Step& step, const Files& stampedAfter,
                    const std::string& what, FakePrograms* programs = nullptr) {
  int code = 0;
  const Outcome outcome = runStep(fs, step.run, &code, programs);
  // A step that stops says why with a result code of its own.
  EXPECT_TRUE(outcome != Outcome::FAILED || code > 0) << what;
  expectOldOrNew(fs.files, before, stampedAfter, outcome == Outcome::CRASHED, what);
  FakeFileSystem again;
  again.files = again.durable = fs.files;
  again.directories = fs.directories;
  ASSERT_EQ(runStep(again, step.run), Outcome::DONE) << what;
  const Files after = unstamped(stampedAfter);
  const Files now = unstamped(again.files);
  for (const auto& [path, file] : after) {
    ASSERT_TRUE(now.count(path)) << what << ": " << path << " missing after the next run";
    EXPECT_TRUE(sameFile(now.at(path), file)) << what << ": " << path << " after the next run";
  }
  EXPECT_EQ(now.size(), after.size()) << what << ": leftovers after the next run";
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
  for (const Step& step : EDITS) state = undisturbed(state, step.run);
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

// A program or agent request that fails is a step's failure or warning like any other.
TEST(FileChanges, AnyFailedProgramLeavesOldOrNewFilesAndTheNextRunFinishes) {
  for (const auto& [step, before] : stepsWithTheirHosts()) {
    const Files after = undisturbed(before, step.run);
    for (int n = 1;; ++n) {
      FakeFileSystem fs;
      fs.files = fs.durable = before;
      FakePrograms programs;
      programs.failAt(n);
      expectRecovery(fs, before, step, after,
                     std::string(step.name) + ", program call #" + std::to_string(n) + " fails", &programs);
      if (!programs.failed()) break;
    }
  }
}

// Each step of the sweep changes what it is for: a sweep over steps that change nothing
// would prove nothing.
TEST(FileChanges, EveryStepOfTheSweepChangesFiles) {
  for (const auto& [step, before] : stepsWithTheirHosts()) {
    const Files after = undisturbed(before, step.run);
    bool changed = after.size() != before.size();
    for (const auto& [path, file] : before) changed = changed || !after.count(path) || !sameFile(after.at(path), file);
    EXPECT_TRUE(changed) << step.name;
  }
  FakeFileSystem host;
  layHost(host);
  Files state = host.files;
  for (const Step& step : CONFIGURE) state = undisturbed(state, step.run);
  EXPECT_TRUE(state.at("/usr/bin/net").link);
  EXPECT_EQ(state.at("/usr/bin/net.pre_tessary").content, "#!debian net\n");
  EXPECT_TRUE(state.at("/usr/sbin/smbd").link);
  EXPECT_NE(state.at(SMB_CONF).content.find("[data]"), std::string::npos);
  EXPECT_TRUE(state.count(idmapDirectory() + "/winbindd_idmap.tdb.pre_tessary"));
}

// A link that cannot be renamed into place leaves the command it was to replace as it was,
// with no backup name that restore would not know of, and names the rename that failed.
TEST(FileChanges, ALinkThatCannotTakeItsPathLeavesTheCommandAndNoBackup) {
  FakeFileSystem fs;
  layHost(fs);
  const Files before = fs.files;
  fs.failAt(FakeFileSystem::RENAME, 2, EIO);  // /usr/sbin/smbd's link is the first, /usr/bin/net's the second
  SetupParams params;
  params.basePath = BASE_PATH;
  FakePrograms programs;
  ::Run run(params, fs, programs);
  discovery::genSymLinks(run);
  ASSERT_TRUE(fs.failed());
  EXPECT_TRUE(sameFile(fs.files.at("/usr/bin/net"), before.at("/usr/bin/net")));
  EXPECT_EQ(fs.files.count("/usr/bin/net.pre_tessary"), 0u);
  EXPECT_EQ(fs.files.count("/usr/bin/net.tessary-new"), 0u);
  EXPECT_EQ(run.report.backups, std::vector<std::string>());
  ASSERT_FALSE(run.report.warnings.empty());
  EXPECT_EQ(run.report.warnings.front(),
            "Rename '/usr/bin/net.tessary-new' to '/usr/bin/net' failed: " + std::string(kivo::reasonOf(EIO)));
  EXPECT_TRUE(fs.files.at("/usr/sbin/smbd").link);  // the other link stands
}

const std::string JOURNAL_DIRECTORY = "/var/lib/tessary/journal";

// What the sample host's configure run names in its journal when it begins: its places, and
// what it keeps at once before its first change.
struct JournalStart {
  std::vector<std::string> places;
  std::vector<std::string> keptAtOnce;
  std::vector<std::string> temporaries;
};

const JournalStart& sampleJournalStart() {
  static const JournalStart start = [] {
    FakeFileSystem fs;
    layHost(fs);
    SetupParams params;
    params.basePath = BASE_PATH;
    FakePrograms programs;
    Run run(params, fs, programs);
    run.host.interop.sambaInfo.smbConfPath = SMB_CONF;
    run.host.interop.sambaInfo.idmapDir = idmapDirectory();
    JournalStart made;
    made.places = files::configureRunPlaces(run);
    made.keptAtOnce = files::filesToKeepAtOnce(run, made.places);
    made.temporaries = files::temporariesOf(run, made.places);
    return made;
  }();
  return start;
}

// Begins the journal of a configure run on the sample host, as the run does.
void beginSampleJournal(kivo::RunJournal& journal) {
  journal.begin(sampleJournalStart().places);
  journal.keepAtOnce(sampleJournalStart().keptAtOnce, sampleJournalStart().temporaries);
}

bool sameFiles(const Files& a, const Files& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [path, file] : a)
    if (b.count(path) == 0 || !sameFile(b.at(path), file)) return false;
  return true;
}

// What differs between the host now and expected, for a failure's message.
std::string differences(const Files& now, const Files& expected) {
  std::string text;
  for (const auto& [path, file] : expected)
    if (now.count(path) == 0)
      text += " " + path + " is missing;";
    else if (!sameFile(now.at(path), file))
      text += " " + path + " holds \"" + now.at(path).content + "\";";
  for (const auto& entry : now)
    if (expected.count(entry.first) == 0) text += " " + entry.first + " is left;";
  return text;
}

// The next root run after whatever the last one left: it finds the journal (a kill left it, or a
// rollback could not finish) and puts back what it holds, or removes what a run that ended left.
// -1 when it found nothing to put back.
int recoverAsTheNextRun(FakeFileSystem& fs) {
  fs.crashAfter(0);
  fs.failAt(FakeFileSystem::CALL_KINDS, 0, 0);
  kivo::RunJournal found(fs, JOURNAL_DIRECTORY);
  if (!found.unfinished()) return -1;
  const kivo::RunJournal::Outcome outcome = found.rollBack(nullptr, files::recoveryScope(found.places()));
  EXPECT_TRUE(outcome.complete());
  return outcome.undone;
}

// A step run with the configure run's journal, then committed: after it failed, or crashed and
// the next run found the journal, the host is as before the step; after a commit whose record
// was flushed, as an undisturbed run leaves it; and no journal is left either way.
TEST(RunJournal, EveryFailureOrCrashOfAStepOrOfItsCommitIsUndoneWholeOrStands) {
  int undone = 0;     // changes put back, over all the cases
  int committed = 0;  // cases that ended as configured
  auto journaled = [&](FakeFileSystem& fs, const Step& step, const std::string& what, const Files& before) {
    kivo::RunJournal journal(fs, JOURNAL_DIRECTORY);
    kivo::JournalingFileSystem changes(fs, journal, nullptr);
    Outcome outcome = Outcome::FAILED;
    bool stepDone = false;
    try {
      beginSampleJournal(journal);
      outcome = runStep(fs, step.run, nullptr, nullptr, &changes);
      stepDone = outcome == Outcome::DONE;
      if (stepDone) {
        std::string removalFailure;
        journal.commit(removalFailure);
      }
    } catch (const FakeFileSystem::Crash&) {
      fs.crash();
      outcome = Outcome::CRASHED;
    } catch (const kivo::KIVOException&) {
      // The journal could not begin: nothing changed.
    } catch (const kivo::JournalFailure&) {
      outcome = Outcome::FAILED;  // the commit record could not be written: rolled back below
    }
    // A run that crashed does nothing more; one that failed puts back what it changed.
    bool rolledBack = false;
    if (outcome != Outcome::CRASHED && journal.active()) {
      fs.failAt(FakeFileSystem::CALL_KINDS, 0, 0);
      undone += journal.rollBack(nullptr).undone;
      rolledBack = true;
    }
    const int recovered = recoverAsTheNextRun(fs);
    if (recovered >= 0) {
      undone += recovered;
      rolledBack = true;
    }
    EXPECT_FALSE(fs.isDirectory(JOURNAL_DIRECTORY)) << what;
    // A step that ended, and a commit that stands: the step's own result, which the file
    // change sweep judges.
    if (stepDone && !rolledBack) {
      ++committed;
      return;
    }
    EXPECT_TRUE(sameFiles(fs.files, before)) << what << ":" << differences(fs.files, before);
  };
  for (const auto& [step, before] : stepsWithTheirHosts()) {
    if (std::string(step.name) == "restore") continue;
    // A crash after every call, the journal's own and its commit's included, until a run makes
    // fewer calls.
    for (int n = 1;; ++n) {
      FakeFileSystem fs;
      fs.files = fs.durable = before;
      fs.crashAfter(n);
      journaled(fs, step, std::string(step.name) + ", crash after call " + std::to_string(n), before);
      if (fs.calls() < n) break;
    }
    for (int kind = 0; kind < FakeFileSystem::CALL_KINDS; ++kind)
      for (const int err : {EIO, ENOSPC, EACCES})
        for (int n = 1; n < 200; ++n) {
          FakeFileSystem fs;
          fs.files = fs.durable = before;
          fs.failAt(static_cast<FakeFileSystem::Call>(kind), n, err);
          const std::string what = std::string(step.name) + ", call kind " + std::to_string(kind) + " #" +
                                   std::to_string(n) + " fails with " + std::to_string(err);
          journaled(fs, step, what, before);
          if (!fs.failed()) break;
        }
  }
  EXPECT_GT(undone, 100);
  EXPECT_GT(committed, 10);
}

// The way back itself crashes after any of its calls, or one of them fails: nothing it was to
// put back is lost, and the next run finishes it, leaving the host as before the step.
TEST(RunJournal, ARollbackThatCrashesOrFailsIsFinishedByTheNextRun) {
  int incomplete = 0;  // rollbacks that could not put everything back and left the journal
  auto rolledBackWith = [&](const Step& step, const Files& before, const std::function<void(FakeFileSystem&)>& fault,
                            const std::string& what) {
    FakeFileSystem fs;
    fs.files = fs.durable = before;
    kivo::RunJournal journal(fs, JOURNAL_DIRECTORY);
    kivo::JournalingFileSystem changes(fs, journal, nullptr);
    beginSampleJournal(journal);
    EXPECT_EQ(runStep(fs, step.run, nullptr, nullptr, &changes), Outcome::DONE) << what;
    fault(fs);  // a later step failed: the run is rolled back
    bool crashed = false;
    try {
      const kivo::RunJournal::Outcome outcome = journal.rollBack(nullptr);
      if (!outcome.complete()) {
        ++incomplete;
        EXPECT_TRUE(fs.isDirectory(JOURNAL_DIRECTORY)) << what << ": the journal went with what is not back";
      }
    } catch (const FakeFileSystem::Crash&) {
      fs.crash();
      crashed = true;
    }
    recoverAsTheNextRun(fs);
    EXPECT_FALSE(fs.isDirectory(JOURNAL_DIRECTORY)) << what;
    EXPECT_TRUE(sameFiles(fs.files, before))
        << what << (crashed ? " (crashed)" : "") << ":" << differences(fs.files, before);
    return std::make_pair(fs.calls(), fs.failed());
  };
  for (const auto& [step, before] : stepsWithTheirHosts()) {
    if (std::string(step.name) == "restore") continue;
    int forward = 0;  // the calls of the step and its journal
    {
      FakeFileSystem fs;
      fs.files = fs.durable = before;
      kivo::RunJournal journal(fs, JOURNAL_DIRECTORY);
      kivo::JournalingFileSystem changes(fs, journal, nullptr);
      beginSampleJournal(journal);
      runStep(fs, step.run, nullptr, nullptr, &changes);
      forward = fs.calls();
    }
    for (int n = 1;; ++n) {
      const int calls = rolledBackWith(
                            step, before, [n](FakeFileSystem& fs) { fs.crashAfter(fs.calls() + n); },
                            std::string(step.name) + ", rollback crashes after its call " + std::to_string(n))
                            .first;
      if (calls < forward + n) break;
    }
    for (int kind = 0; kind < FakeFileSystem::CALL_KINDS; ++kind)
      for (int n = 1;; ++n) {
        const auto call = static_cast<FakeFileSystem::Call>(kind);
        const bool failed =
            rolledBackWith(
                step, before, [call, n](FakeFileSystem& fs) { fs.failAt(call, fs.callsOf(call) + n, EIO); },
                std::string(step.name) + ", rollback's call of kind " + std::to_string(kind) + " #" +
                    std::to_string(n) + " fails")
                .second;
        if (!failed) break;
      }
  }
  EXPECT_GT(incomplete, 0);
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
      // Restore and links take no room; PAM, links and the export's copy report what they
      // cannot change and go on; the others stop with their own result code.
      const std::string name = step.name;
      if (name == "name-service switch" || name == "agent configuration" || name == "smb.conf") {
        EXPECT_EQ(outcome, Outcome::FAILED) << what;
      }
      EXPECT_TRUE(outcome != Outcome::FAILED || code > 0) << what;
      if ((name == "restore" || name == "command links") && !readOnly) continue;
      ASSERT_EQ(fs.files.size(), before.size()) << what;
      for (const auto& [path, file] : before) EXPECT_TRUE(sameFile(fs.files.at(path), file)) << what << ": " << path;
    }
}

}  // namespace
