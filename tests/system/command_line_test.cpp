#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string BANNER = "\ntessary (Quorix-idmap 4.4.3-464)\n\n";
const std::string USAGE =
    BANNER +
    "usage: tessary [-b <Path>] [-c] [-d] [-e] [-E] [-f] [-g file] [-h] [-i] [-o] [-p] [-r] [-t <tdb file>] "
    "[-u <File>] [-v] [-V]\n"
    "\n"
    "    -b <Path> Specify Samba's base directory\n"
    "    -c        Configure Samba for interoperability\n"
    "    -D        print the local host's DNS name\n"
    "    -e        Use existing smb.conf without modification\n"
    "    -E        Export uids and gids stored in winbindd idmap tdb file\n"
    "    -f        Force configuration ignoring conflicting/unsupported Samba installations\n"
    "    -g <File> Place to store existing Samba GIDs for import into QRX Zone\n"
    "    -h        Print this help screen and exit\n"
    "    -H        Print the local host name\n"
    "    -i        Display Samba interoperability information and exit\n"
    "    -o        Check for old (conflicting) Samba installations\n"
    "    -p        Synchronize the machine password for Samba and Quorix\n"
    "    -r        Restore files backed up from the original Tessary configuration run\n"
    "    -s        Check if the supported Samba is installed\n"
    "    -t <tdb file> Specify location of the winbindd idmap tdb file\n"
    "    -u <File> Place to store existing Samba UIDs for import into QRX Zone\n"
    "    -v        Print version and exit\n"
    "    -V        Verbose - print lots of status messages to the console\n";

std::string cannotUse(const char* option) {
  return std::string("\nCannot use ") + option + " option with other options!\n";
}

// Command lines that end during parsing: exit code and both streams exactly.
TEST(CommandLine, ParsingOutcomesMatchTheUsageRules) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 7, USAGE, ""},
      {{"-h"}, 0, USAGE, ""},
      {{"--help"}, 0, USAGE, ""},
      {{"-v"}, 0, BANNER, ""},
      {{"--version"}, 0, BANNER, ""},
      {{"-v", "-V"}, 7, USAGE, cannotUse("-v")},
      {{"-V", "-v"}, 7, USAGE, cannotUse("-v")},
      {{"-c", "-v"}, 7, USAGE, cannotUse("-v")},
      {{"-v", "-c"}, 7, USAGE, cannotUse("-v")},
      {{"-v", "stray"}, 7, USAGE, cannotUse("-v")},
      {{"-h", "-i"}, 7, USAGE, cannotUse("-h")},
      {{"-H", "-V"}, 7, USAGE, cannotUse("-H")},
      {{"-D", "x"}, 7, USAGE, cannotUse("-D")},
      {{"-x"}, 7, USAGE, ""},
      {{"--bogus"}, 7, USAGE, ""},
      {{"-b"}, 7, USAGE, ""},
      {{"-u"}, 7, USAGE, ""},
      {{"-i", "-g"}, 7, USAGE, ""},
      {{"-t"}, 7, USAGE, ""},
      {{"-b", "/etc/passwd"}, 7, USAGE, "\nThe parameter must be a directory\n"},
      {{"-b", "/does/not/exist", "-s"}, 7, USAGE, "\nThe parameter must be a directory\n"},
  };
  Sandbox sandbox;
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    const RunResult r = runTessary(sandbox, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << "tessary" << shown;
    EXPECT_EQ(r.out, c.out) << "tessary" << shown;
    EXPECT_EQ(r.err, c.err) << "tessary" << shown;
  }
}

TEST(CommandLine, HostAndDomainNames) {
  Sandbox sandbox;
  const RunResult name = sandbox.run({"/bin/hostname", "-s"});
  ASSERT_EQ(name.exitCode, 0);
  const std::string shortName = name.out.substr(0, name.out.find_first_of(".\n"));

  const RunResult host = runTessary(sandbox, {"-H"});
  EXPECT_EQ(host.exitCode, 0);
  EXPECT_EQ(host.out, shortName + "\n");

  sandbox.writeFile("/etc/hosts", "127.0.1.1 " + shortName + ".corp.example.com " + shortName + "\n");
  const RunResult domain = runTessary(sandbox, {"-D"});
  EXPECT_EQ(domain.exitCode, 0);
  EXPECT_EQ(domain.out, "corp.example.com\n");

  // Long name equal to the short one: an empty domain line.
  sandbox.writeFile("/etc/hosts", "127.0.1.1 " + shortName + "\n");
  const RunResult none = runTessary(sandbox, {"-D"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "\n");
}

// The operation is chosen by the last operation option; the flags of earlier ones stay.
TEST(CommandLine, LastOperationOptionWinsAndDefaultsFillOnlyEmptyFields) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"-V", "-c", "-E"},
       {"Exporting uids and gids from winbindd idmap file...\n\n", "Samba User Export File = /var/quorix/samba/passwd"},
       {"Configure for Samba-Quorix Interop"}},
      {{"-V", "-E", "-c"}, {"Configure for Samba-Quorix Interop...\n\n"}, {"Exporting uids"}},
      {{"-V", "-E", "-u", "/srv/u.txt"},
       {"Samba User Export File = /srv/u.txt\n", "Samba Group Export File = /var/quorix/samba/group\n"},
       {"/var/quorix/samba/passwd"}},
      {{"-V", "-u", "/srv/u.txt", "-c"}, {"Samba User Export File = /srv/u.txt\n"}, {"/var/quorix/samba/passwd"}},
      {{"-V", "stray"}, {"Display interop state...\n\n"}, {}},
      {{"-V"}, {"Display interop state...\n\n"}, {}},
      {{"-V", "-s", "-o"}, {"Searching for conflicting Samba installations...\n\n"}, {}},
      {{"-V", "-o", "-r"}, {"Restoring backup files...\n\n"}, {"Searching for conflicting"}},
      {{"-V", "-p"}, {"Synchronize Samba-Quorix passwords...\n\n"}, {}},
  };
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    const RunResult r = runTessary(sandbox, c.args);
    for (const auto& text : c.expected) EXPECT_TRUE(containsText(r.err, text)) << "tessary" << shown << "\n" << r.err;
    for (const auto& text : c.absent) EXPECT_FALSE(containsText(r.err, text)) << "tessary" << shown << "\n" << r.err;
    EXPECT_TRUE(containsText(r.err, "Tessary Exit Code=")) << "tessary" << shown;
  }
}

struct GateCase {
  std::string version;
  bool tooNew;
};

TEST(VersionGate, ReleasesAfter30AreSentToQuillboxWithoutExitLine) {
  const GateCase cases[] = {{"3.2.0", true}, {"4.1.1", true}, {"3.0.28a", false}, {"3", false}, {"", false}};
  for (const GateCase& c : cases) {
    Sandbox sandbox;
    StandInSamba samba;
    samba.version = c.version;
    samba.layInto(sandbox);
    layAgentComponents(sandbox);
    writeAgentConfig(sandbox, "samba.version: 3.0.28a\n");
    const RunResult r = runTessary(sandbox, {"-V", "-s"});
    const bool unknown = c.version == "3" || c.version.empty();
    if (c.tooNew) {
      EXPECT_EQ(r.exitCode, 6) << c.version;
      EXPECT_EQ(r.err,
                "Samba version found is greater than 3.0.x, please install Quillbox package and run quillbox for "
                "configuration.\n")
          << c.version;
      EXPECT_EQ(r.out, "") << c.version;
      continue;
    }
    EXPECT_EQ(containsText(r.err,
                           "Unable to determine samba version, assuming that it is not required to use "
                           "quillbox for configuration!\n"),
              unknown)
        << c.version << "\n"
        << r.err;
    EXPECT_TRUE(containsText(r.err, "Tessary Exit Code=")) << c.version;
  }
}

TEST(VersionGate, UnknownVersionIsLoggedWithoutVerbose) {
  Sandbox sandbox;
  StandInSamba samba;
  samba.version = "3";
  samba.layInto(sandbox);
  layAgentComponents(sandbox);
  const RunResult r = runTessary(sandbox, {"-s"});
  EXPECT_FALSE(containsText(r.err, "Unable to determine samba version"));
  bool logged = false;
  bool exitLineLogged = false;
  for (const std::string& record : sandbox.syslogRecords()) {
    if (containsText(record, "tessary[") && containsText(record, "Unable to determine samba version")) logged = true;
    if (containsText(record, "Tessary Exit Code=0 (Success).")) exitLineLogged = true;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(exitLineLogged);
}

TEST(FailureReporting, SetupFailureGivesItsCodeMessageAndFailureExitLine) {
  Sandbox sandbox;  // no Samba under the default base path
  layAgentComponents(sandbox);
  const RunResult quiet = runTessary(sandbox, {"-s"});
  EXPECT_EQ(quiet.exitCode, 163);
  EXPECT_EQ(quiet.err, "Supported Samba was not found\n");

  const RunResult verbose = runTessary(sandbox, {"-V", "-s"});
  EXPECT_EQ(verbose.exitCode, 163);
  EXPECT_TRUE(containsText(verbose.err, "Supported Samba was not found\nTessary Exit Code=163 (Failure).\n"))
      << verbose.err;
}

TEST(FailureReporting, LongMessagesAreCutTo511Characters) {
  Sandbox sandbox;
  StandInSamba samba;
  samba.version = "3.0.28" + std::string(700, 'z');
  samba.layInto(sandbox);
  layAgentComponents(sandbox);
  writeAgentConfig(sandbox, "samba.version: 3.0.28a\n");
  const RunResult r = runTessary(sandbox, {"-s"});
  EXPECT_EQ(r.exitCode, 164);
  const std::string prefix = "Wrong version of Samba found: (3.0.28zzz";
  ASSERT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
  EXPECT_EQ(r.err.size(), 512U);  // 511 characters and the line end
}

TEST(FailureReporting, OtherExceptionsExitWithSix) {
  Sandbox sandbox;
  sandbox.writeFile("/etc/quorix/quorix.conf", "samba.base.path: /srv\n", 0600);
  // The agent configuration cannot be read by this user: a support-library failure.
  const RunResult r = runTessary(sandbox, {"-V", "-s"}, 65534);
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_TRUE(containsText(r.err, "Cannot open file /etc/quorix/quorix.conf: Permission denied\n")) << r.err;
  EXPECT_TRUE(containsText(r.err, "Tessary Exit Code=6 (Failure).")) << r.err;
}

TEST(Executable, ExportsTheOptionTableAndTheHostSymbolsOnly) {
  std::unique_ptr<FILE, int (*)(FILE*)> nm(
      ::popen((std::string("nm -D --defined-only ") + TESSARY_BINARY).c_str(), "r"), ::pclose);
  ASSERT_TRUE(nm);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, nm.get())) > 0) out.append(buffer, n);
  for (const char* symbol :
       {" D options\n", " D DEBUGLEVEL\n", " D DEBUGLEVEL_CLASS\n", " D DEBUGLEVEL_CLASS_ISSET\n", " T rep_snprintf\n"})
    EXPECT_TRUE(containsText(out, symbol)) << symbol << "\n" << out;
  EXPECT_FALSE(containsText(out, "SambaSetup")) << out;
}

}  // namespace
