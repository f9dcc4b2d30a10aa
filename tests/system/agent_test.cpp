#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

// A process in the agent's place at /var/quorix/daemon that answers nothing and records what
// reaches it: "connection" for each client, then the bytes of its first frame, after which the
// client is sent away. It is forked from the test and binds through the sandbox's root, as root,
// then gives the socket file to socketOwner and listens as listenAs: a client is told (SO_PEERCRED)
// the credentials the listener had when it began to listen.
class ImpostorAgent {
 public:
  ImpostorAgent(const Sandbox& sandbox, uid_t socketOwner, uid_t listenAs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = sandbox.root() + "/var/quorix/daemon";
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int ready[2], stop[2], record[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(record, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The parent's ends: the stop pipe must end when the parent closes its write end.
      ::close(ready[0]);
      ::close(stop[1]);
      ::close(record[0]);
      serve(address, socketOwner, listenAs, ready[1], stop[0], record[1]);  // never returns
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(record[1]);
    stop_ = stop[1];
    record_ = record[0];
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("impostor agent did not start: exit " + std::to_string(finish()));
  }
  ~ImpostorAgent() {
    if (pid_ > 0) finish();
  }
  ImpostorAgent(const ImpostorAgent&) = delete;
  ImpostorAgent& operator=(const ImpostorAgent&) = delete;

  /// Stops it; everything it recorded.
  std::string stop() {
    finish();
    return received_;
  }

 private:
  // The child: system calls only, and out through _exit.
  [[noreturn]] static void serve(const sockaddr_un& address, uid_t socketOwner, uid_t listenAs, int ready, int stop,
                                 int record) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    if (::chown(address.sun_path, socketOwner, socketOwner) != 0) ::_exit(3);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(listenAs, listenAs, listenAs) != 0 ||
        ::setresuid(listenAs, listenAs, listenAs) != 0)
      ::_exit(4);
    if (::listen(listener, 8) != 0 || ::write(ready, "r", 1) != 1) ::_exit(5);
    for (;;) {
      pollfd waits[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) ::_exit(6);
      // A connection still waiting is recorded before stopping: the run may have ended first.
      if (waits[1].revents != 0 && (waits[0].revents & POLLIN) == 0) ::_exit(0);
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (::write(record, "connection\n", 11) != 11) ::_exit(7);
      unsigned char frame[65536];
      std::size_t got = 0;
      for (;;) {
        pollfd wait = {client, POLLIN, 0};
        if (::poll(&wait, 1, 2000) <= 0) break;
        const ssize_t n = ::read(client, frame + got, sizeof frame - got);
        if (n <= 0) break;
        if (::write(record, frame + got, static_cast<std::size_t>(n)) != n) ::_exit(7);
        got += static_cast<std::size_t>(n);
        std::uint32_t length = 0;
        if (got >= 4) std::memcpy(&length, frame, 4);
        if (got == sizeof frame || (got >= 4 && got >= 4 + std::size_t{ntohl(length)})) break;
      }
      ::close(client);
    }
  }

  int finish() {
    ::close(stop_);
    char buffer[4096];
    for (ssize_t n; (n = ::read(record_, buffer, sizeof buffer)) > 0;)
      received_.append(buffer, static_cast<std::size_t>(n));
    ::close(record_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int record_ = -1;
  std::string received_;
};

TEST(AgentTrust, AnAgentSocketOthersCouldHaveServedGetsNothing) {
  // Only this refusal comes after connecting; the others come before.
  const char* const PEER_NOT_ROOT = "the peer is uid 1000, not root";
  struct Case {
    const char* name;
    mode_t directoryMode;
    uid_t directoryOwner;
    uid_t socketOwner;
    uid_t listener;
    const char* option;
    const char* reason;  // "" when the agent is trusted
  };
  const Case cases[] = {
      {"root's socket in root's directory", 0755, 0, 0, 0, "-p", ""},
      {"directory anyone may add to, another user serving", 01777, 0, 1000, 1000, "-p",
       "/var/quorix can be written by users other than root, sticky bit or not"},
      {"directory anyone may write to", 0777, 0, 0, 0, "-i",
       "/var/quorix can be written by users other than its owner"},
      {"directory its group may write to", 0775, 0, 0, 0, "-p",
       "/var/quorix can be written by users other than its owner"},
      {"directory of another user", 0755, 1000, 0, 0, "-p", "/var/quorix belongs to uid 1000"},
      {"socket of another user", 0755, 0, 1000, 0, "-p", "/var/quorix/daemon belongs to uid 1000"},
      {"another user listening on root's socket", 0755, 0, 0, 1000, "-p", PEER_NOT_ROOT},
      {"another user listening, -i", 0755, 0, 0, 1000, "-i", PEER_NOT_ROOT},
  };
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  StandInSamba().layInto(sandbox);
  layAgentComponents(sandbox);
  agent.join();
  for (const Case& c : cases) {
    sandbox.makeDir("/var/quorix", c.directoryMode);
    ASSERT_EQ(::chown((sandbox.root() + "/var/quorix").c_str(), c.directoryOwner, c.directoryOwner), 0) << c.name;
    sandbox.remove("/var/quorix/daemon");
    const std::size_t recordsBefore = sandbox.syslogRecords().size();
    ImpostorAgent impostor(sandbox, c.socketOwner, c.listener);
    const RunResult r = runTessary(sandbox, {c.option});
    const std::string received = impostor.stop();

    // Either way the impostor cannot answer, so the run ends as with an agent that is not there.
    EXPECT_EQ(r.exitCode, 13) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "Quorix is not joined to a domain or KALDRIN is not running\n") << c.name;
    const std::vector<std::string> records = sandbox.syslogRecords();
    std::string logged;
    for (std::size_t i = recordsBefore; i < records.size(); ++i) logged += records[i] + "\n";
    if (*c.reason == '\0') {
      EXPECT_TRUE(containsText(received, "connection\n")) << c.name;
      EXPECT_TRUE(containsText(received, R"("op":"getNtlmDomain")")) << c.name << "\n" << received;
      EXPECT_FALSE(containsText(logged, "is not trusted")) << c.name << "\n" << logged;
    } else {
      // Refused before the first byte went out: neither a question nor the password of -p.
      EXPECT_EQ(received, c.reason == PEER_NOT_ROOT ? "connection\n" : "") << c.name;
      EXPECT_TRUE(containsText(logged, std::string("Agent socket /var/quorix/daemon is not trusted: ") + c.reason))
          << c.name << "\n"
          << logged;
    }
  }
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
