#include <gtest/gtest.h>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string REPORT =
    "Quorix Realm                 = EXAMPLE.COM\n"
    "Quorix NTLM Domain           = EXAMPLE\n"
    "Quorix Host                  = filesrv.example.com\n"
    "Quorix Short Host            = FILESRV\n"
    "VELAPI Major Version         = 3\n"
    "\n"
    "Samba Version                = 3.0.28a\n"
    "Samba Realm                  = EXAMPLE.COM\n"
    "Samba NetBIOS Name           = FILESRV\n"
    "\n"
    "Samba Version Supported      = yes\n"
    "Samba and QRX in same Realm  = yes\n"
    "Samba and QRX share machine account = yes\n";

TEST(InteropReport, ShowsAgentAndSambaSideBySide) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  const RunResult r = runTessary(sandbox, {"-i"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, REPORT);
  EXPECT_EQ(r.err, "");

  const RunResult verbose = runTessary(sandbox, {"-V"});
  EXPECT_EQ(verbose.out, REPORT);
  EXPECT_TRUE(containsText(verbose.err,
                           "Looking for our computer object...\n"
                           "   Computer Object = CN=FILESRV,CN=Computers,DC=example,DC=com\n"))
      << verbose.err;
}

TEST(InteropReport, OtherRealmAndAgentDown) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile("/opt/zenthra/samba/lib/smb.conf", "[global]\n realm = OTHER.EXAMPLE\n netbios name = OLDNAME\n");
  const RunResult other = runTessary(sandbox, {"-i"});
  EXPECT_TRUE(containsText(other.out, "Samba Realm                  = OTHER.EXAMPLE\n")) << other.out;
  EXPECT_TRUE(containsText(other.out, "Samba and QRX in same Realm  = no\n")) << other.out;
  EXPECT_TRUE(containsText(other.out, "Samba and QRX share machine account = no\n")) << other.out;

  agent.stop();
  const RunResult down = runTessary(sandbox, {"-V", "-i"});
  EXPECT_EQ(down.exitCode, 13);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(containsText(down.err,
                           "Quorix is not joined to a domain or KALDRIN is not running\n"
                           "Tessary Exit Code=13 (Failure).\n"))
      << down.err;

  // Without an operation option the agent is not required: the report shows what is known.
  const RunResult bare = runTessary(sandbox, {"-V"});
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_TRUE(containsText(bare.out, "Quorix NTLM Domain           = \n")) << bare.out;
  EXPECT_TRUE(containsText(bare.out, "VELAPI Major Version         = 3\n")) << bare.out;

  // -s does not need the agent either.
  sandbox.writeFile("/etc/quorix/quorix.conf", "samba.version: 3.0.28a\n");
  const RunResult supported = runTessary(sandbox, {"-s"});
  EXPECT_EQ(supported.exitCode, 0) << supported.err;
}

TEST(Initialisation, NotJoinedHostNeedsTheAgentOnlyWhereRequired) {
  Sandbox sandbox;
  StandInSamba().layInto(sandbox);
  layAgentComponents(sandbox);
  for (const char* option : {"-i", "-p", "-c"}) {
    const RunResult r = runTessary(sandbox, {option});
    EXPECT_EQ(r.exitCode, 13) << option;
    EXPECT_EQ(r.err, "Quorix is not joined to a domain or KALDRIN is not running\n") << option;
  }
}

TEST(Initialisation, InteropSwitchedOffStopsEveryOperation) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent, "samba.interop.enabled: false\n");
  for (const char* option : {"-i", "-s", "-o", "-r", "-E", "-p", "-c"}) {
    const RunResult r = runTessary(sandbox, {option});
    EXPECT_EQ(r.exitCode, 159) << option;
    EXPECT_EQ(r.err, "Samba interoperability is disabled in Quorix configuration file\n") << option;
  }
}

TEST(Initialisation, ComputerSearchFailureEndsEveryRunWith172) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  // A snapshot without our computer object is not an error.
  agent.stop();
  agent.start("dn: DC=example,DC=com\nobjectClass: domain\nobjectSid: S-1-5-21-1-2-3\n");
  const RunResult missing = runTessary(sandbox, {"-V", "-i"});
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_TRUE(containsText(missing.err, "Looking for our computer object...\n")) << missing.err;
  EXPECT_FALSE(containsText(missing.err, "Computer Object =")) << missing.err;

  // A search the agent refuses fails the initialisation of every operation, -s included.
  agent.stop();
  agent.start("", {"--refuse", "ldapSearch"});
  const RunResult refused = runTessary(sandbox, {"-s"});
  EXPECT_EQ(refused.exitCode, 172);
  EXPECT_EQ(refused.err.rfind("Unable to get Computer Info (reason: ", 0), 0U) << refused.err;
}

TEST(Initialisation, RootOnlyOperationsRefuseOtherUsers) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  for (const char* option : {"-c", "-p", "-r"}) {
    const RunResult r = runTessary(sandbox, {option}, 65534);
    EXPECT_EQ(r.exitCode, 9) << option << r.err;
    EXPECT_EQ(r.err, "The selected operation may only be run by root.\n") << option;
  }
  const RunResult report = runTessary(sandbox, {"-i"}, 65534);
  EXPECT_EQ(report.exitCode, 0) << report.err;
}

struct ComponentCase {
  const char* name;
  AgentComponents components;
  bool force;
  int exitCode;
  const char* message;  // start of standard error
};

TEST(AgentComponents, EachFailureHasItsCodeAndForceSkipsTheLibraryChecks) {
  AgentComponents noVelapi;
  noVelapi.velapi = "";
  AgentComponents velapiNoEntry;
  velapiNoEntry.velapi = "velapi-no-entry";
  AgentComponents velapiNotLibrary;
  velapiNotLibrary.velapi = "not-a-library";
  AgentComponents noModule;
  noModule.qrx = "";
  AgentComponents moduleNotLibrary;
  moduleNotLibrary.qrx = "not-a-library";
  AgentComponents moduleNoEntry;
  moduleNoEntry.qrx = "qrx-no-entry";
  AgentComponents moduleV3;
  moduleV3.qrx = "qrx-v3";
  const ComponentCase cases[] = {
      {"no library", noVelapi, false, 167, "Our libVELAPI can't be found!\n"},
      {"no library, force", noVelapi, true, 167, "Our libVELAPI can't be found!\n"},
      {"library without entry point", velapiNoEntry, false, 162, "Failed to get VELAPI version ("},
      {"library without entry point, force", velapiNoEntry, true, 0, ""},
      {"library not loadable", velapiNotLibrary, false, 161, "Failed to load VELAPI library("},
      {"library not loadable, force", velapiNotLibrary, true, 0, ""},
      {"no module", noModule, false, 168, "Our Samba IDMapper is not installed\n"},
      {"no module, force", noModule, true, 168, "Our Samba IDMapper is not installed\n"},
      {"module not loadable", moduleNotLibrary, false, 156, "Failed to load qrx idmap module("},
      {"module not loadable, force", moduleNotLibrary, true, 156, "Failed to load qrx idmap module("},
      {"module without entry point", moduleNoEntry, false, 158, "Failed to get idmap version ("},
      {"module structure 3", moduleV3, false, 157, "Expecting idmap structure version 2, but version 3 is returned\n"},
      {"module structure 3, force", moduleV3, true, 0, ""},
  };
  for (const ComponentCase& c : cases) {
    Sandbox sandbox;
    StandInSamba().layInto(sandbox);
    AgentComponents laid = c.components;
    if (laid.velapi == "not-a-library") {
      laid.velapi = "";
      sandbox.writeFile("/usr/share/quorix/lib/libvelapi.so", "not an ELF file\n", 0755);
    }
    if (laid.qrx == "not-a-library") {
      laid.qrx = "";
      sandbox.writeFile("/opt/zenthra/samba/lib/idmap/qrx.so", "not an ELF file\n", 0755);
    }
    layAgentComponents(sandbox, "/opt/zenthra/samba/lib", laid);
    std::vector<std::string> args = {"-s"};
    if (c.force) args.push_back("-f");
    const RunResult r = runTessary(sandbox, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.compare(0, std::string(c.message).size(), c.message), 0) << c.name << "\n" << r.err;
  }
}

TEST(AgentComponents, VersionedLibraryAndModuleVersionsAreReported) {
  Sandbox sandbox;
  StandInSamba().layInto(sandbox);
  AgentComponents versioned;
  versioned.velapiFileName = "libvelapi.so.3";
  versioned.qrx = "qrx-null-version";
  layAgentComponents(sandbox, "/opt/zenthra/samba/lib", versioned);
  const RunResult r = runTessary(sandbox, {"-V", "-s"});
  EXPECT_TRUE(containsText(r.err,
                           "Looking for QRX VELAPI library - /usr/share/quorix/lib/libvelapi.so .....\n"
                           "   VELAPI library = /usr/share/quorix/lib/libvelapi.so.3\n"
                           "   Current VELAPI Library Version = 3.2\n"
                           "Looking for QRX IDmapper - /opt/zenthra/samba/lib/idmap .....\n"
                           "   IDMap Module = /opt/zenthra/samba/lib/idmap/qrx.so\n"))
      << r.err;
  EXPECT_TRUE(containsText(r.err,
                           "   Samba Version = (none)\n   IdMap Version = 4.4.3-464\n"
                           "   IdMap Interface Version = 5\n   Built with VELAPI Version = 3.1\n"
                           "   Expected VELAPI Major Version : 3\n"))
      << r.err;
  // No Samba version from the module and none configured: every found version is wrong.
  EXPECT_EQ(r.exitCode, 164);
  EXPECT_TRUE(containsText(r.err, "Expected Version = \nActual Version = 3.0.28a\n")) << r.err;

  sandbox.writeFile("/etc/quorix/quorix.conf", "samba.version: 3.0.28a\n");
  EXPECT_EQ(runTessary(sandbox, {"-s"}).exitCode, 0);
}

}  // namespace
