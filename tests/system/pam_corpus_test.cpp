// PAM stacks as distributions and administrators write them (tests/data/pam-corpus), run through
// the real libpam with pamtester in throwaway roots: taking winbind out of a stack must leave
// every login decision for local users as it was, must leave no pam_winbind where libpam loads
// it, and -r must give back exactly the files that were there.
//
// A case is a directory of tests/data/pam-corpus:
//   etc/...   laid at /etc/... as files of mode 0644 (without etc/pam.d the root has no
//             /etc/pam.d, so libpam reads /etc/pam.conf)
//   usr/lib/pam.d/...  laid likewise: the vendor directory libpam looks a service up in when
//             /etc/pam.d has no file of its name
//   links     "<path> -> <target>" lines: symbolic links made after the files
//   services  the service names to log in through, one a line
//   domain-only  services that only domain users can use: local logins are refused
// Blank lines and lines starting with "#" in the list files are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/tessary_run.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary_test;

const char* const USER = "tessuser";
const char* const EXPIRED_USER = "tessexpired";  // must change the password at the next login
const char* const UNKNOWN_USER = "nosuchuser";
const char* const PASSWORD = "Secret-pw1";
const char* const WRONG_PASSWORD = "Wrong-pw2";

// Inside the root: the copy of what was laid, and the scripts and outputs of the pamtester runs.
const std::string LAID_COPY = "/var/tmp/pam-corpus-laid";
const std::string RUNS = "/var/tmp/pam-corpus-runs";

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a case's list file that are neither blank nor comments, trimmed.
std::vector<std::string> listLines(const fs::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines(fileText(path))) {
    const std::size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] == '#') continue;
    out.push_back(line.substr(begin, line.find_last_not_of(" \t") + 1 - begin));
  }
  return out;
}

struct Link {
  std::string path;
  std::string target;
};

struct CorpusCase {
  fs::path dir;
  std::vector<std::string> services;
  std::vector<std::string> domainOnly;
  std::vector<Link> links;
};

CorpusCase loadCase(const std::string& name) {
  CorpusCase c;
  c.dir = fs::path(TESSARY_SOURCE_DIR) / "tests/data/pam-corpus" / name;
  c.services = listLines(c.dir / "services");
  if (fs::exists(c.dir / "domain-only")) c.domainOnly = listLines(c.dir / "domain-only");
  if (fs::exists(c.dir / "links")) {
    for (const std::string& line : listLines(c.dir / "links")) {
      const std::size_t arrow = line.find(" -> ");
      EXPECT_NE(arrow, std::string::npos) << line;
      if (arrow != std::string::npos) c.links.push_back({line.substr(0, arrow), line.substr(arrow + 4)});
    }
  }
  return c;
}

// Names go into shell scripts unquoted.
bool plainName(const std::string& name) {
  if (name.empty()) return false;
  for (const char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') return false;
  return true;
}

const std::string VENDOR_DIRECTORY = "/usr/lib/pam.d";

// The tree a laid path belongs to: the vendor directory, or "/etc/<first component>".
std::string rootOf(const std::string& path) {
  if (path.rfind(VENDOR_DIRECTORY, 0) == 0) return VENDOR_DIRECTORY;
  return path.substr(0, path.find('/', 5));
}

// Lays the case into the root. Returns the trees that it covers, /etc/pam.d, /etc/pam.conf
// and the vendor directory always among them (so that one that must stay missing is checked
// too).
std::set<std::string> layCase(Sandbox& sandbox, const CorpusCase& c) {
  if (!fs::is_directory(c.dir / "etc/pam.d")) sandbox.remove("/etc/pam.d");
  std::set<std::string> roots = {"/etc/pam.d", "/etc/pam.conf", VENDOR_DIRECTORY};
  for (const char* top : {"etc", "usr"}) {
    if (!fs::is_directory(c.dir / top)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(c.dir / top)) {
      const std::string path = "/" + entry.path().lexically_relative(c.dir).generic_string();
      if (path == "/usr/lib") continue;
      EXPECT_TRUE(path.rfind("/etc/", 0) == 0 || path.rfind(VENDOR_DIRECTORY, 0) == 0) << path;
      roots.insert(rootOf(path));
      if (entry.is_directory())
        sandbox.makeDir(path, 0755);
      else
        sandbox.writeFile(path, fileText(entry.path()), 0644);
    }
  }
  for (const Link& link : c.links) {
    EXPECT_EQ(link.path.rfind("/etc/", 0), 0U) << link.path;
    sandbox.makeSymlink(link.target, link.path);
    roots.insert(rootOf(link.path));
  }
  return roots;
}

// The names of the entries the case lays in /etc/pam.d and the vendor directory: each is a
// service that some program may open.
std::set<std::string> pamDirectoryNames(const CorpusCase& c) {
  std::set<std::string> names;
  for (const char* directory : {"etc/pam.d", "usr/lib/pam.d"})
    if (fs::is_directory(c.dir / directory))
      for (const fs::directory_entry& entry : fs::directory_iterator(c.dir / directory))
        names.insert(entry.path().filename().string());
  for (const Link& link : c.links)
    if (link.path.rfind("/etc/pam.d/", 0) == 0) names.insert(link.path.substr(11));
  return names;
}

// The password is set as its SHA-512 crypt hash: the root has no PAM stack for chpasswd.
void addLocalUsers(const Sandbox& sandbox) {
  const std::string hash =
      std::string("\"$(perl -e 'print crypt($ARGV[0], \"\\$6\\$tessary\\$\")' ") + PASSWORD + ")\"";
  const RunResult r = sandbox.shell("useradd -p " + hash + " " + USER + " && useradd -p " + hash + " " + EXPIRED_USER +
                                    " && chage -d 0 " + EXPIRED_USER);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// One pamtester run per service: who, the password typed at every prompt (none: no input),
// the PAM calls.
struct Attempt {
  std::string label;
  std::string user;
  std::string password;
  std::string operations;
};

const std::vector<Attempt>& loginAttempts() {
  static const std::vector<Attempt> all = {
      {std::string(USER) + ", right password", USER, PASSWORD, "authenticate acct_mgmt"},
      {std::string(USER) + ", wrong password", USER, WRONG_PASSWORD, "authenticate acct_mgmt"},
      {std::string(EXPIRED_USER) + ", right password", EXPIRED_USER, PASSWORD, "authenticate acct_mgmt"},
      {std::string(UNKNOWN_USER) + ", any password", UNKNOWN_USER, PASSWORD, "authenticate acct_mgmt"},
      {std::string(USER) + ", session", USER, "", "open_session close_session"},
      {std::string(UNKNOWN_USER) + ", session", UNKNOWN_USER, "", "open_session close_session"},
  };
  return all;
}

// For a file of /etc/pam.d that is no listed service: libpam loads every module of the file
// (and of what it includes) on the first call, whichever the call is.
const Attempt OPENED = {"opened as a service", UNKNOWN_USER, "", "acct_mgmt"};

struct Job {
  std::string key;  // "<service>: <attempt label>"
  bool login;       // a login decision to compare (not only the modules loaded)
  std::string command;
};

std::vector<Job> jobsFor(const std::vector<std::string>& services, const std::set<std::string>& pamDirectory) {
  std::vector<Job> jobs;
  auto add = [&jobs](const std::string& service, const Attempt& a, bool login) {
    // The same password at every prompt, as a user would type it again.
    const std::string typed =
        a.password.empty() ? "" : "printf '%s\\n' " + a.password + " " + a.password + " " + a.password + " | ";
    jobs.push_back({service + ": " + a.label, login,
                    typed + "attempt " + std::to_string(jobs.size()) + " " + service + " " + a.user + " " +
                        a.operations + (a.password.empty() ? " </dev/null" : "")});
  };
  for (const std::string& service : services)
    for (const Attempt& a : loginAttempts()) add(service, a, true);
  for (const std::string& name : pamDirectory)
    if (std::find(services.begin(), services.end(), name) == services.end()) add(name, OPENED, false);
  return jobs;
}

// Every job of one phase at once, each leaving <n>.rc, <n>.out and <n>.err in RUNS/<phase>.
// pamtester is called through a link named pamtester-<phase>: that is the name its syslog
// records carry. LD_DEBUG=files has the dynamic loader name every module libpam loads.
std::string phaseScript(const std::string& phase, const std::vector<Job>& jobs, const std::string& prelude) {
  const std::string dir = RUNS + "/" + phase;
  std::string script = "set -e\n" + prelude +
                       "attempt() {\n"
                       "  n=$1; shift\n"
                       "  rc=0\n"
                       "  LD_DEBUG=files " +
                       RUNS + "/pamtester-" + phase + " \"$@\" >" + dir + "/$n.out 2>" + dir + "/$n.err || rc=$?\n" +
                       "  echo $rc >" + dir +
                       "/$n.rc\n"
                       "}\n";
  for (const Job& job : jobs) script += job.command + " &\n";
  return script + "wait\n";
}

struct Outcome {
  bool accepted = false;      // pamtester exited with 0
  bool loadsWinbind = false;  // the dynamic loader reported pam_winbind.so loaded
  std::string messages;       // pamtester's own output, without the loader's
};

// What each job of one phase gave, and the records pam_winbind sent to syslog meanwhile.
struct Phase {
  std::map<std::string, Outcome> outcomes;
  std::vector<std::string> winbindRecords;
};

// Where a line of LD_DEBUG (" 1234:\t...") starts in line, or npos.
std::size_t loaderLineAt(const std::string& line) {
  for (std::size_t start = 0; start < line.size(); ++start) {
    std::size_t at = start;
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t digits = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at > digits && line.compare(at, 2, ":\t") == 0) return start;
  }
  return std::string::npos;
}

// The lines of LD_DEBUG taken out; one may follow a prompt on the same line.
std::string withoutLoaderLines(const std::string& text) {
  std::string out;
  for (const std::string& line : lines(text)) {
    const std::string kept = line.substr(0, loaderLineAt(line));
    if (!kept.empty()) out += kept + "\n";
  }
  return out;
}

bool reportsWinbindLoaded(const std::string& loaderOutput) {
  for (const std::string& line : lines(loaderOutput))
    if (containsText(line, "file=") && containsText(line, "/pam_winbind.so")) return true;
  return false;
}

Phase collect(const Sandbox& sandbox, const std::string& phase, const std::vector<Job>& jobs,
              const std::vector<std::string>& records, std::size_t firstRecord) {
  const std::string dir = RUNS + "/" + phase;
  Phase out;
  for (std::size_t n = 0; n < jobs.size(); ++n) {
    const std::string file = dir + "/" + std::to_string(n);
    const std::optional<std::string> rc = sandbox.readFile(file + ".rc");
    const std::string stderrText = sandbox.readFile(file + ".err").value_or("");
    EXPECT_TRUE(rc.has_value()) << phase << " " << jobs[n].key << " did not run";
    Outcome& o = out.outcomes[jobs[n].key];
    o.accepted = rc.has_value() && *rc == "0\n";
    o.loadsWinbind = reportsWinbindLoaded(stderrText);
    o.messages = withoutLoaderLines(sandbox.readFile(file + ".out").value_or("") + stderrText);
  }
  for (std::size_t i = firstRecord; i < records.size(); ++i)
    if (containsText(records[i], "pamtester-" + phase + ":") && containsText(records[i], "pam_winbind"))
      out.winbindRecords.push_back(records[i]);
  return out;
}

// Runs every job as before and as after the edit, both at once: the runs for "before" see the
// files as they were laid (the copy at LAID_COPY, bound read-only over them in a mount
// namespace of their own), the runs for "after" see the edited files. A refusal costs the
// failure delay of libpam (one to four and a half seconds); this way each case pays it once.
std::pair<Phase, Phase> runBeforeAndAfter(Sandbox& sandbox, const std::vector<Job>& jobs,
                                          const std::set<std::string>& laidRoots) {
  std::string binds;
  for (const std::string& root : laidRoots)
    if (sandbox.exists(LAID_COPY + root))
      binds += "mount --bind " + LAID_COPY + root + " " + root + "\nmount -o remount,bind,ro " + root + "\n";
  sandbox.writeFile(RUNS + "/before.sh", phaseScript("before", jobs, binds));
  sandbox.writeFile(RUNS + "/after.sh", phaseScript("after", jobs, ""));
  const std::size_t firstRecord = sandbox.syslogRecords().size();
  const RunResult r = sandbox.shell("cd " + RUNS +
                                    " && mkdir before after"
                                    " && ln -s \"$(command -v pamtester)\" pamtester-before"
                                    " && ln -s \"$(command -v pamtester)\" pamtester-after || exit 1\n"
                                    "unshare --mount --propagation private sh before.sh & b=$!\n"
                                    "sh after.sh & a=$!\n"
                                    "rb=0; ra=0\n"
                                    "wait $b || rb=$?\n"
                                    "wait $a || ra=$?\n"
                                    "[ $rb = 0 ] && [ $ra = 0 ]\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> records = sandbox.syslogRecords();
  return {collect(sandbox, "before", jobs, records, firstRecord),
          collect(sandbox, "after", jobs, records, firstRecord)};
}

// "<service>: <attempt>: accepted|refused", a line for each login attempt.
std::string decisions(const Phase& phase, const std::vector<Job>& jobs) {
  std::string table;
  for (const Job& job : jobs)
    if (job.login) table += job.key + ": " + (phase.outcomes.at(job.key).accepted ? "accepted" : "refused") + "\n";
  return table;
}

// "<relative path> <type> <mode> <owner>:<group> <link target>" of everything at path, sorted.
std::string treeListing(const Sandbox& sandbox, const std::string& path) {
  const RunResult r = sandbox.shell("find " + path + " -printf '%P %y %m %u:%g %l\\n' | LC_ALL=C sort");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string joined(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& record : records) out += record + "\n";
  return out;
}

class PamCorpus : public testing::TestWithParam<std::string> {};

TEST_P(PamCorpus, LocalLoginsDecideAsBeforeAndRestoreGivesTheFilesBack) {
  const CorpusCase c = loadCase(GetParam());
  ASSERT_TRUE(fs::is_directory(c.dir / "etc")) << c.dir;
  ASSERT_FALSE(c.services.empty());
  const std::set<std::string> pamDirectory = pamDirectoryNames(c);
  for (const std::string& service : c.services) ASSERT_TRUE(plainName(service)) << service;
  for (const std::string& name : pamDirectory) ASSERT_TRUE(plainName(name)) << name;

  Sandbox sandbox;
  addLocalUsers(sandbox);
  // pam_winbind logs each call it gets (winbindd is not running), so its records show when it runs.
  sandbox.writeFile("/etc/security/pam_winbind.conf", "[global]\n  debug = yes\n", 0644);
  // Failed logins never lock a user out: a decision must not depend on the runs next to it.
  sandbox.writeFile("/etc/security/faillock.conf", "deny = 0\n", 0644);
  const std::set<std::string> roots = layCase(sandbox, c);
  std::string copy = "mkdir -p " + RUNS;
  for (const std::string& root : roots) {
    const std::string parent = LAID_COPY + fs::path(root).parent_path().string();
    copy += " && { [ ! -e " + root + " ] || { mkdir -p " + parent + " && cp -a " + root + " " + parent + "/; }; }";
  }
  const RunResult copied = sandbox.shell(copy);
  ASSERT_EQ(copied.exitCode, 0) << copied.err;

  // The PAM step of tessary -c.
  const RunResult edit = runOperationDriver(sandbox, {"disableWinbindPAM"});
  ASSERT_EQ(edit.exitCode, 0) << edit.err;
  const std::string edited =
      sandbox.shell("diff -r -u --no-dereference " + LAID_COPY + "/etc /etc | grep -v '^Only in /etc: '").out;
  for (const std::string& root : roots)
    ASSERT_EQ(sandbox.exists(root), sandbox.exists(LAID_COPY + root)) << root << "\n--- the edit:\n" << edited;

  std::vector<std::string> services = c.services;
  services.insert(services.end(), c.domainOnly.begin(), c.domainOnly.end());
  const std::vector<Job> jobs = jobsFor(services, pamDirectory);
  const auto [before, after] = runBeforeAndAfter(sandbox, jobs, roots);

  // The case itself: local logins pass, wrong passwords and unknown users do not, and libpam
  // loads pam_winbind for every service.
  for (const std::string& service : c.services) {
    const Outcome& right = before.outcomes.at(service + ": " + USER + ", right password");
    EXPECT_TRUE(right.accepted) << service << "\n" << right.messages;
    EXPECT_TRUE(right.loadsWinbind) << service;
    EXPECT_FALSE(before.outcomes.at(service + ": " + USER + ", wrong password").accepted) << service;
    EXPECT_FALSE(before.outcomes.at(service + ": " + UNKNOWN_USER + ", any password").accepted) << service;
    EXPECT_TRUE(before.outcomes.at(service + ": " + USER + ", session").accepted) << service;
  }
  for (const std::string& service : c.domainOnly) {
    EXPECT_FALSE(before.outcomes.at(service + ": " + USER + ", right password").accepted) << service;
    EXPECT_TRUE(before.outcomes.at(service + ": " + USER + ", right password").loadsWinbind) << service;
  }
  EXPECT_FALSE(before.winbindRecords.empty()) << "pam_winbind logged nothing while it ran";
  ASSERT_FALSE(HasFailure()) << "the case is not a working stack as laid";

  // Without winbind: the same decisions, and pam_winbind neither loaded nor run.
  std::string changed;
  for (const Job& job : jobs) {
    const Outcome& was = before.outcomes.at(job.key);
    const Outcome& is = after.outcomes.at(job.key);
    if (job.login && is.accepted != was.accepted)
      changed += "--- " + job.key + "\nbefore:\n" + was.messages + "after:\n" + is.messages;
  }
  EXPECT_EQ(decisions(before, jobs), decisions(after, jobs)) << changed << "--- the edit:\n" << edited;
  std::string loading;
  for (const Job& job : jobs)
    if (after.outcomes.at(job.key).loadsWinbind) loading += job.key + "\n";
  EXPECT_EQ(loading, "") << "libpam still loads pam_winbind for these runs\n--- the edit:\n" << edited;
  EXPECT_EQ(joined(after.winbindRecords), "") << "pam_winbind still runs";

  // -r puts back exactly what was laid: contents, file types, link targets, modes and owners.
  const RunResult restore = runOperationDriver(sandbox, {"smbConfPath=/etc/samba/smb.conf", "restoreBackups"});
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  for (const std::string& root : roots) {
    const std::string laid = LAID_COPY + root;
    ASSERT_EQ(sandbox.exists(root), sandbox.exists(laid)) << root;
    if (!sandbox.exists(root)) continue;
    const RunResult diff = sandbox.shell("diff -r --no-dereference " + laid + " " + root);
    EXPECT_EQ(diff.exitCode, 0) << root << "\n" << diff.out << diff.err;
    EXPECT_EQ(treeListing(sandbox, laid), treeListing(sandbox, root)) << root;
  }
}

// gtest names allow letters, digits and "_" only.
std::string caseTestName(const testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Stacks, PamCorpus,
                         testing::Values("debian-winbind", "debian-mixed", "rhel7-authconfig", "rhel8-authselect",
                                         "suse-pam-config", "pam-conf", "handwritten", "vendor-and-outside"),
                         caseTestName);

}  // namespace
