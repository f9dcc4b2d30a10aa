// smb.conf as Samba reads it, with Debian's testparm as the judge: the description of the
// installation and the merged file must agree with Samba's own reading of the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "setup/run.h"
#include "setup/smbconf/smb_conf_filter.h"
#include "setup/smbconf/smb_conf_steps.h"
#include "support/files.h"
#include "support/host.h"
#include "support/process.h"
#include "support/samba_info.h"
#include "support/smb_conf_reader.h"
#include "support/text.h"
#include "tests/unit/scratch_dir.h"

namespace {

// The sample file server's names, as the generated block takes them.
HostFacts sampleHost() {
  HostFacts host;
  host.realm = "EXAMPLE.COM";
  host.ntlmDomain = "EXAMPLE";
  host.shortHostName = "FILESRV";
  host.velapiLibraryPath = "/usr/share/quorix/lib/libvelapi.so";
  return host;
}

using tessary_test::ScratchDir;

// Samba takes a relative include from the current directory: the files of a case are laid in
// a scratch directory that both readers run in.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) : previous_(::getcwd(nullptr, 0)) {
    if (::chdir(path.c_str()) != 0) throw std::runtime_error("chdir " + path);
  }
  ~WorkingDirectory() {
    if (previous_ != nullptr && ::chdir(previous_) != 0) std::abort();
    ::free(previous_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  char* previous_;
};

kivo::ProcessOutput runTestparm(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"/usr/bin/testparm", "-s"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const kivo::ProcessOutput run = kivo::runCapture(command);
  if (!run.exited) throw std::runtime_error("testparm did not run");
  return run;
}

std::string testparm(const std::vector<std::string>& arguments) { return runTestparm(arguments).out; }

std::string parameterOf(const std::string& file, const char* name) {
  return kivo::trimWhiteSpace(testparm({std::string("--parameter-name=") + name, file}));
}

void lay(const ScratchDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
}

// What tessary reads from smb.conf, as testparm names it.
const char* const PARAMETERS[] = {"realm",          "workgroup",      "netbios name", "template homedir",
                                  "template shell", "lock directory", "private dir"};

std::string describedValue(const kivo::SambaInfo& info, const std::string& name) {
  const std::map<std::string, std::string> values = {
      {"realm", info.realm},
      {"workgroup", info.workgroup},
      {"netbios name", info.netbiosName},
      {"template homedir", info.templateHomedir},
      {"template shell", info.templateShell},
      {"lock directory", info.lockDir},
      {"private dir", info.privateDir},
  };
  return values.at(name);
}

TEST(SmbConfAsSambaReadsIt, TheDescriptionHoldsTestparmsValues) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // smb.conf and what it includes
  };
  const Case cases[] = {
      {"an include, taken from the current directory",
       {{"smb.conf", "[global]\n workgroup = example\n include = extra.conf\n"},
        {"extra.conf", "[global]\n template shell = /bin/tcsh\n lock dir = /var/lib/samba3-locks\n"}}},
      {"includes two deep, one in a share that the included file leaves for [global]",
       {{"smb.conf", "[data]\n path = /srv\n include = one.conf\n realm = after.example\n"},
        {"one.conf", "include = two.conf\n"},
        {"two.conf", "[global]\n private dir = /var/lib/samba3-private\n"}}},
      {"a missing include is passed over", {{"smb.conf", "[global]\ninclude = none.conf\nworkgroup = kept\n"}}},
      {"both directories, their synonyms, letter case and blanks in names",
       {{"smb.conf",
         "[global]\n  LoCk   DirecTory = /var/lib/one\n private directory = /var/lib/p\n"
         "  Template  HomeDir = /home/%D/%U\n Netbios Name = filesrv\n"}}},
      {"an underscore is part of a name, and the last setting wins",
       {{"smb.conf", "[global]\n lock_directory = /wrong\n netbios_name = WRONG\n workgroup = a\n workgroup = b\n"}}},
      {"every [global] and [globals] section, any case, wherever it stands",
       {{"smb.conf",
         "[global]\n workgroup = first\n[data]\n path = /srv\n realm = share.only\n[Global]\n workgroup = second\n"
         "[ GLOBALS ]\n realm = example.com\n"}}},
      {"settings before any section are global", {{"smb.conf", "workgroup = early\nrealm = early.example\n[data]\n"}}},
      {"continuation lines and runs of blanks",
       {{"smb.conf",
         "[global]\n workgroup = exa\\\nmple\n realm = example\\   \n.com\n template shell = /bin/\\\n  sh\n"
         "  template homedir = /home/%D/%U   \n"}}},
      {"comments: indented, after a value, and ending in a backslash",
       {{"smb.conf",
         "[global]\n   # realm = commented.example\n\t; workgroup = commented\n # a comment \\\n workgroup = real\n"
         " template shell = /bin/sh # not a comment\n"}}},
      {"a byte-order mark: the header after it opens nothing",
       {{"smb.conf", "\xEF\xBB\xBF[global]\n workgroup = marked\n[data]\n\xEF\xBB\xBF[global]\n realm = hidden\n"}}},
      {"headers with blanks and trailing text", {{"smb.conf", "[data]\n[ global ] ; main\n workgroup = spaced\n"}}},
  };
  ScratchDir empty;
  lay(empty, {{"smb.conf", ""}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    lay(dir, c.files);
    const WorkingDirectory here(dir.path());
    kivo::SambaInfo info;
    // The build's places are what Samba falls back on: here Debian's, as testparm knows them.
    info.lockDir = parameterOf(empty / "smb.conf", "lock directory");
    info.privateDir = parameterOf(empty / "smb.conf", "private dir");
    info.readConfiguration("smb.conf");
    EXPECT_EQ(info.refusal, "");
    for (const char* name : PARAMETERS) EXPECT_EQ(describedValue(info, name), parameterOf("smb.conf", name)) << name;
    EXPECT_EQ(info.secretsPath, info.privateDir + "/secrets.tdb");
    EXPECT_EQ(info.idmapDir, info.lockDir);  // a release without a state directory
  }
}

// smb.conf including 1.conf, which includes 2.conf, and so on up to last.conf.
std::map<std::string, std::string> chainOf(int last) {
  std::map<std::string, std::string> files{{"smb.conf", "include = 1.conf\n"}};
  for (int i = 1; i <= last; ++i) files[std::to_string(i) + ".conf"] = "include = " + std::to_string(i + 1) + ".conf\n";
  return files;
}

// Samba loads none of these; the description says why and keeps the build's places.
TEST(SmbConfAsSambaReadsIt, IncludesThatGoRoundOrAddUpTooMuchAreRefused) {
  const std::string big(5 << 20, '#');  // 5 MB of comment
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string problem;
    bool sambaLoads = false;  // the limit is tessary's own
  };
  const Case cases[] = {
      {"a file that includes itself",
       {{"smb.conf", "[global]\n include = smb.conf\n lock directory = /var/lib/l\n"}},
       "Samba cannot load smb.conf: it includes itself: smb.conf includes smb.conf"},
      {"a loop through another file, named with a variable",
       {{"smb.conf", "[global]\n netbios name = filesrv\n include = inc.%L\n"},
        {"inc.FILESRV", "[data]\n include = smb.conf\n"}},
       "Samba cannot load smb.conf: it includes itself: smb.conf includes inc.FILESRV includes smb.conf"},
      {"itself under another name",
       {{"smb.conf", "[global]\n include = ./smb.conf\n"}},
       "Samba cannot load smb.conf: it includes itself: smb.conf includes ./smb.conf includes ./smb.conf"},
      {"a 5 MB file that includes itself, read once more at most",
       {{"smb.conf", "include = ./smb.conf\n" + big}},
       "Samba cannot load smb.conf: it includes itself: smb.conf includes ./smb.conf includes ./smb.conf"},
      {"included files adding up to more than 8 MB",
       {{"smb.conf", "include = a.conf\ninclude = b.conf\n"}, {"a.conf", big}, {"b.conf", big}},
       "Samba cannot load smb.conf: the files it includes add up to more than 8 MB (at b.conf)",
       true},
      {"includes nested more than 100 deep", chainOf(101),
       "Samba cannot load smb.conf: includes are nested more than 100 deep (at 101.conf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    lay(dir, c.files);
    const WorkingDirectory here(dir.path());
    const kivo::ProcessOutput judge = runTestparm({"smb.conf"});
    EXPECT_EQ(judge.exitStatus == 0, c.sambaLoads);
    EXPECT_EQ(judge.out.empty(), !c.sambaLoads);
    kivo::SambaInfo info;
    info.lockDir = "/build/locks";
    info.readConfiguration("smb.conf");
    EXPECT_EQ(info.configProblem, c.problem);
    EXPECT_EQ(info.lockDir, "/build/locks");
  }
}

// Samba 3.0 substitutes its own host's variables in these places and takes one pair of quotes
// off a string parameter: the description holds what Samba 3.0 would use. (Samba 4's tools do
// neither, so they are no judge here.)
TEST(SmbConfAsSambaReadsIt, VariablesQuotesAndConfigFileAsSamba30TakesThem) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string lockDir;
    std::string privateDir;
    std::string confPath;  // relative to the scratch directory
  };
  const std::string host = kivo::shortLocalHostName();
  const Case cases[] = {
      {"%L, %N, %h, %v and %D in the locations and an include",
       {{"smb.conf", "[global]\n netbios name = filesrv\n lock directory = /l/%L.%N\n include = inc.%L\n"},
        {"inc.FILESRV", "[global]\n private dir = /p/%h-%v%D-%m\n"}},
       "/l/FILESRV.FILESRV",
       "/p/" + host + "-3.0.28a-%m",
       "smb.conf"},
      {"%L is the NetBIOS name the locations see at last, but an include's at that point",
       {{"smb.conf", "[global]\n include = inc.%L\n netbios name = late\n lock directory = /l/%L\n"},
        {"inc." + kivo::PreW2KHostName(), "[global]\n private dir = /p/first\n"}},
       "/l/LATE",
       "/p/first",
       "smb.conf"},
      {"quotes around a value, and inside one",
       {{"smb.conf", "[global]\n lock directory = \"/var/lib/hx locks\"\n private dir = \"\"/p/q\"\"\n"}},
       "/var/lib/hx locks",
       "/p/q",
       "smb.conf"},
      {"config file names the file Samba loads instead, quoted and with a variable",
       {{"smb.conf", "[global]\n netbios name = filesrv\n config file = \"real.%L\"\n lock directory = /stub\n"},
        {"real.FILESRV", "[global]\n config file = real.FILESRV\n lock directory = /real\n"}},
       "/real",
       "/build/private",
       "real.FILESRV"},
      {"config file naming a missing file is passed over",
       {{"smb.conf", "[global]\n config file = /nowhere/smb.conf\n lock directory = /stub\n"}},
       "/stub",
       "/build/private",
       "smb.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    lay(dir, c.files);
    const WorkingDirectory here(dir.path());
    kivo::SambaInfo info;
    info.version = "3.0.28a";
    info.smbConfPath = dir / "smb.conf";
    info.privateDir = "/build/private";
    info.readConfiguration("");
    EXPECT_EQ(info.configProblem + info.refusal, "");
    EXPECT_EQ(info.lockDir, c.lockDir);
    EXPECT_EQ(info.privateDir, c.privateDir);
    EXPECT_EQ(info.smbConfPath, dir / c.confPath);
  }
}

TEST(SmbConfAsSambaReadsIt, ConfigFilesThatNameEachOtherAreRefused) {
  ScratchDir dir;
  lay(dir, {{"smb.conf", "[global]\n config file = " + dir / "b.conf" + "\n"},
            {"b.conf", "[global]\n config file = " + dir / "smb.conf" + "\n"}});
  kivo::SambaInfo info;
  info.smbConfPath = dir / "smb.conf";
  info.readConfiguration("");
  EXPECT_EQ(info.configProblem, "Samba cannot load " + dir / "smb.conf" + ": its config file parameters go round: " +
                                    dir / "smb.conf" + " names " + dir / "b.conf" + " names " + dir / "smb.conf");
}

TEST(SmbConfAsSambaReadsIt, ALocationThatIsNotAPlainAbsolutePathIsRefused) {
  ScratchDir dir;
  lay(dir, {{"smb.conf", "[global]\n lock directory = var/locks\n"}});
  const WorkingDirectory here(dir.path());
  kivo::SambaInfo info;
  info.lockDir = "/build/locks";
  info.readConfiguration("smb.conf");
  EXPECT_NE(info.refusal.find("smb.conf sets lock directory = var/locks, which is not an absolute path"),
            std::string::npos)
      << info.refusal;
  EXPECT_EQ(info.lockDir, "/build/locks");
}

// An included file says where root writes Samba's secrets: one that others could change is not read.
TEST(SmbConfAsSambaReadsIt, AnIncludeOthersCouldChangeIsRefused) {
  ScratchDir dir;
  lay(dir, {{"smb.conf", "[global]\n include = extra.conf\n"}, {"extra.conf", "[global]\n private dir = /home/x\n"}});
  ASSERT_EQ(::chmod((dir / "extra.conf").c_str(), 0666), 0);
  const WorkingDirectory here(dir.path());
  kivo::SambaInfo info;
  info.privateDir = "/build/private";
  info.readConfiguration("smb.conf");
  EXPECT_NE(info.refusal.find("smb.conf includes a file that is not trusted: " + dir / "extra.conf"), std::string::npos)
      << info.refusal;
  EXPECT_EQ(info.privateDir, "/build/private");
}

// testparm -s output as sections, each the list of its "name = value" lines.
std::map<std::string, std::vector<std::string>> sectionsOf(const std::string& output) {
  std::map<std::string, std::vector<std::string>> sections;
  std::string current;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = kivo::trimWhiteSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      current = line;
      sections[current];
    } else {
      sections[current].push_back(line);
    }
  }
  return sections;
}

// testparm's sections of text; verbose: with every parameter, defaults and inherited ones too.
std::map<std::string, std::vector<std::string>> judged(const ScratchDir& dir, const std::string& name,
                                                       const std::string& text, bool verbose) {
  lay(dir, {{name, text}});
  return sectionsOf(
      testparm(verbose ? std::vector<std::string>{"-v", dir / name} : std::vector<std::string>{dir / name}));
}

// The parameters a block sets, by normalised name: as written, and as testparm names them.
std::set<std::string> namesSetBy(const std::string& block, const std::vector<std::string>& judgedLines) {
  std::set<std::string> names;
  for (const auto& [name, value] : kivo::readSmbConfSection(block, "global").parameters) names.insert(name);
  for (const std::string& line : judgedLines)
    names.insert(kivo::normaliseParameterName(line.substr(0, line.find(" = "))));
  return names;
}

TEST(SmbConfAsSambaReadsIt, MergedFilesKeepEveryShareAndTheGeneratedGlobalsWin) {
  const std::vector<std::pair<std::string, std::string>> locations = {{"lock directory", "/var/lib/samba3-locks"},
                                                                      {"private dir", "/var/lib/samba3-private"}};
  HostFacts host = sampleHost();
  const std::string plainBlock = smbconf::generatedGlobals(host);
  host.interop.sambaInfo.locations = locations;
  const std::string locatedBlock = smbconf::generatedGlobals(host);
  const std::string testShare = "[samba-test]\n    path = /samba-test\n    public = yes\n    writable = yes\n";

  struct Case {
    const char* what;
    std::string existing;
    bool located;  // sets the two locations, which the merge must carry
  };
  const Case cases[] = {
      {"an indented comment with brackets inside [global]",
       "[global]\n   workgroup = OLD\n   # shares: see [homes] below\n   security = user\n"
       "   idmap config * : backend = tdb\n[homes]\n   read only = no\n[data]\n   path = /srv/data\n",
       false},
      {"a later [Global] and a [globals]",
       "[global]\n workgroup = OLD\n[data]\n path = /srv\n[Global]\n security = user\n[globals]\n realm = OLD.EXAMPLE\n"
       "[more]\n path = /srv/more\n",
       false},
      {"[homes] before [global], settings before any section",
       "security = user\n[homes]\n   browseable = no\n   comment = before\n[global]\n   workgroup = OLD\n[data]\n"
       "   path = /srv\n",
       false},
      {"the administrator's locations, one by a synonym",
       "[global]\n  lock dir = /var/lib/samba3-locks\n  private dir = /var/lib/samba3-private\n"
       "[data]\n  path = /srv\n",
       true},
      {"an old test share, comments and continued lines in shares",
       "[global]\n workgroup = OLD\n[samba-test]\n path = /old\n[data]\n # a comment \\\n path = /srv/\\\ndata\n"
       " comment = see [samba-test] \\\n[not a header]\n[last]\n comment = ends \\\n",
       false},
      {"share defaults and access rules in [global], a value continued with a comment in it",
       "[global]\n workgroup = OLD\n security = user\n hosts allow = 10.1. \\\n   192.168. # office\n"
       " hosts deny = ALL\n create mask = 0660\n directory mask = 02770\n veto files = /.snap/\n map archive = no\n"
       " printing = cups\n lock dir = /var/lib/old-locks\n[printers]\n path = /var/spool/samba\n printable = yes\n"
       "[print$]\n path = /srv/drivers\n[data]\n path = /srv/data\n",
       true},
      {"a byte-order mark hiding a header, and a file without [global]",
       "\xEF\xBB\xBF[data]\n path = /srv\n[homes]\n read only = no\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string block = c.located ? locatedBlock : plainBlock;
    const std::string merged = smbconf::mergedContent(c.existing, block, testShare);
    auto before = judged(dir, "existing.conf", c.existing, true);
    auto after = judged(dir, "merged.conf", merged, true);
    auto generated = judged(dir, "generated.conf", block + testShare, true);

    // Every global parameter is the generated block's where it sets one, else what it was.
    const std::set<std::string> set = namesSetBy(block, judged(dir, "generated.conf", block, false).at("[global]"));
    const auto globalValues = [](const std::vector<std::string>& lines) {
      std::map<std::string, std::string> values;
      for (const std::string& line : lines) values[line.substr(0, line.find(" = "))] = line;
      return values;
    };
    const auto beforeGlobal = globalValues(before.at("[global]"));
    const auto generatedGlobal = globalValues(generated.at("[global]"));
    for (const auto& [name, line] : globalValues(after.at("[global]")))
      EXPECT_EQ(line, (set.count(kivo::normaliseParameterName(name)) != 0 ? generatedGlobal : beforeGlobal).at(name));
    EXPECT_EQ(after.at("[samba-test]"), generated.at("[samba-test]"));
    for (auto* sections : {&before, &after}) {
      sections->erase("[global]");
      sections->erase("[samba-test]");
    }
    EXPECT_EQ(after, before) << merged;
    // A second run of tessary on its own result changes nothing.
    EXPECT_EQ(smbconf::mergedContent(merged, block, testShare), merged);
  }
  // The located block really carries the locations: Samba reads them from the merged file.
  ScratchDir dir;
  lay(dir, {{"merged.conf", smbconf::mergedContent("[global]\n lock dir = /x\n", locatedBlock, testShare)}});
  EXPECT_EQ(parameterOf(dir / "merged.conf", "lock directory"), "/var/lib/samba3-locks");
  EXPECT_EQ(parameterOf(dir / "merged.conf", "private dir"), "/var/lib/samba3-private");
}

// The administrator's value of a generated parameter, before and after the merge, as testparm
// reads it: a stricter one stays on the generated block's own line (the block otherwise as it is,
// its comments too), one the interop cannot do with gives way and is named, and neither a second
// merge nor an include changes that.
TEST(SmbConfAsSambaReadsIt, AStricterSettingStaysAndTheInteropsOwnWinsNamed) {
  HostFacts host = sampleHost();
  const std::string block = smbconf::generatedGlobals(host);
  const std::string testShare = "[samba-test]\n    path = /samba-test\n";
  struct Case {
    const char* what;
    std::string existing;
    std::string included;   // the text of inc.conf beside it
    const char* parameter;  // as testparm names it
    std::string before;     // testparm's value in the existing file
    std::string after;      // and in the merged one
    std::vector<std::string> stricter;
    std::string replaced;  // "name: was -> now", or empty
    std::string line;      // the block's line for the parameter in the merged file, or empty: as generated
  };
  const std::string bash = "/bin/bash";
  const Case cases[] = {
      {"mandatory",
       "[global]\n server signing = mandatory\n",
       "",
       "server signing",
       "required",
       "required",
       {"server signing = mandatory"},
       "",
       "    server signing = mandatory"},
      {"required, written otherwise",
       "[global]\n   Server  Signing = Required\n[data]\n path = /srv\n",
       "",
       "server signing",
       "required",
       "required",
       {"server signing = Required"},
       "",
       "    server signing = Required"},
      {"forced, before any header",
       "serversigning = forced\n",
       "",
       "server signing",
       "required",
       "required",
       {"server signing = forced"},
       "",
       "    server signing = forced"},
      {"mandatory through an include",
       "[global]\n include = inc.conf\n",
       "[global]\n server signing = mandatory\n",
       "server signing",
       "required",
       "required",
       {"server signing = mandatory"},
       "",
       "    server signing = mandatory"},
      {"the last setting counts",
       "[global]\n server signing = mandatory\n[global]\n server signing = disabled\n",
       "",
       "server signing",
       "No",
       "if_required",
       {},
       "",
       ""},
      {"desired is no more than offered",
       "[global]\n server signing = desired\n",
       "",
       "server signing",
       "desired",
       "if_required",
       {},
       "",
       ""},
      {"a shell that refuses logins",
       "[global]\n template shell = /usr/sbin/nologin\n",
       "",
       "template shell",
       "/usr/sbin/nologin",
       "/usr/sbin/nologin",
       {"template shell = /usr/sbin/nologin"},
       "",
       "    template shell = /usr/sbin/nologin"},
      {"user security", "[global]\n security = user\n", "", "security", "USER", "ADS", {}, "security: user -> ADS", ""},
      {"another idmap backend",
       "[global]\n idmap backend = tdb\n",
       "",
       "idmap backend",
       "tdb",
       "qrx:/usr/share/quorix/lib/libvelapi.so",
       {},
       "idmap backend: tdb -> qrx:/usr/share/quorix/lib/libvelapi.so",
       ""},
      {"a password timeout the agent cannot keep up with",
       "[global]\n machine password timeout = 604800\n",
       "",
       "machine password timeout",
       "604800",
       "0",
       {},
       "machine password timeout: 604800 -> 0",
       ""},
      {"enumerated users: the generated No is stricter",
       "[global]\n winbind enum users = yes\n",
       "",
       "winbind enum users",
       "Yes",
       "No",
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    lay(dir, {{"existing.conf", c.existing}, {"inc.conf", c.included}});
    const WorkingDirectory here(dir.path());
    const kivo::IncludeReader include = [&dir](const std::string& name, std::string& text, std::size_t limit) {
      return kivo::readFileIfExists(dir / name, text, limit);
    };
    const smbconf::Merged merged = smbconf::merge(c.existing, block, testShare, nullptr, include);
    lay(dir, {{"merged.conf", merged.content}});
    EXPECT_EQ(parameterOf("existing.conf", c.parameter), c.before);
    EXPECT_EQ(parameterOf("merged.conf", c.parameter), c.after) << merged.content;
    EXPECT_EQ(merged.keptStricter, c.stricter);
    std::string replaced;
    for (const smbconf::Replacement& r : merged.replaced) replaced += r.name + ": " + r.was + " -> " + r.now;
    EXPECT_EQ(replaced, c.replaced);
    // The generated block, but for the one line, stands in the merged file as generated.
    std::string expectedBlock = block;
    if (!c.line.empty()) {
      const std::string name = std::string("    ") + c.parameter + " = ";
      const std::size_t at = expectedBlock.find(name);
      ASSERT_NE(at, std::string::npos);
      expectedBlock.replace(at, expectedBlock.find('\n', at) - at, c.line);
    }
    EXPECT_NE(merged.content.find(expectedBlock), std::string::npos) << merged.content;
    // A second merge of the merged file gives it back and keeps the same values.
    const smbconf::Merged again = smbconf::merge(merged.content, block, testShare, nullptr, include);
    EXPECT_EQ(again.content, merged.content);
    EXPECT_EQ(again.keptStricter, c.stricter);
    EXPECT_TRUE(again.replaced.empty());
  }
}

}  // namespace
