// A domain member end to end: tessary and the stand-in agent against Debian's Samba AD DC
// serving the sample domain, judged by Samba 4's own member tools (net, winbindd, wbinfo)
// reading what they left. The plain build only: the controller is Samba's, not ours, and the
// sanitizer build would only make it slower.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/domain_controller.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const std::string DOMAIN_SID = "S-1-5-21-1004336348-1177238915-682003330";
const char* const MEMBER_CONF = TestDomainController::MEMBER_CONF;
const char* const MEMBER_STATE = TestDomainController::MEMBER_STATE;

// Why the test cannot run here; empty when it can.
std::string skipReason() {
#ifdef TESSARY_SANITIZED
  return "the domain controller runs in the plain build only";
#else
  return "";
#endif
}

#define SKIP_OR_FAIL_WITHOUT_CONTROLLER()                            \
  do {                                                               \
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();         \
    const std::string missing = TestDomainController::unavailable(); \
    ASSERT_TRUE(missing.empty()) << missing;                         \
  } while (false)

// A file server that is to join the sample domain: the Samba 3.0 tree, the agent's components and
// join state, the agent serving the controller's directory, and Samba 4's member configuration.
void prepareDomainMember(const TestDomainController& dc, Sandbox& member, StandInAgent& agent) {
  dc.serve(member);
  StandInSamba samba;
  samba.smbConf = "[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.COM\n   netbios name = FILESRV\n";
  samba.layInto(member);
  layAgentComponents(member);
  member.writeFile("/etc/quorix/quorix.conf", "");
  agent.join();
  agent.startAgainst(TestDomainController::URL, TestDomainController::ADMIN_PASSWORD);
  TestDomainController::configureMember(member);
}

// Samba 4's net as the member: its exit code, then all it said.
std::string sambaNet(const Sandbox& member, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {Sandbox::peer("net"), "-s", MEMBER_CONF};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const RunResult r = member.run(argv);
  return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

// Both ways Samba checks a member's trust: LDAP with a Kerberos ticket of the machine account
// (where a password the controller no longer holds shows as a failed kinit, though net then
// falls back on NTLM and says the join is OK), and the Netlogon secure channel.
void expectJoinIsValid(const Sandbox& member) {
  const std::string ads = sambaNet(member, {"ads", "testjoin"});
  EXPECT_EQ(ads.rfind("exit 0\n", 0), 0U) << ads;
  EXPECT_TRUE(containsText(ads, "Join is OK")) << ads;
  EXPECT_FALSE(containsText(ads, "failed")) << ads;
  const std::string rpc = sambaNet(member, {"rpc", "testjoin", "-S", TestDomainController::HOST_NAME});
  EXPECT_EQ(rpc.rfind("exit 0\n", 0), 0U) << rpc;
  EXPECT_TRUE(containsText(rpc, "Join to 'EXAMPLE' is OK")) << rpc;
}

// The network namespace a root's commands run in, as the kernel names it ("net:[…]").
std::string networkOf(const Sandbox& sandbox) { return sandbox.run({"/usr/bin/readlink", "/proc/self/ns/net"}).out; }

// Every process of the machine in that network namespace.
std::vector<std::string> processesIn(const std::string& network) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[128];
    const ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) + "\n" == network) found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

// The provisioned sample domain, as the stand-in agent reads it from a running controller over
// LDAP: the domain SID, the users, groups and memberships, the computer object with its SPNs.
// Once the controller is stopped, nothing of it runs.
TEST(DomainController, ServesTheSampleDomainAndLeavesNothingRunning) {
  SKIP_OR_FAIL_WITHOUT_CONTROLLER();
  std::string network;
  {
    TestDomainController dc;
    network = networkOf(dc.root());
    ASSERT_FALSE(processesIn(network).empty());
    Sandbox member;
    dc.serve(member);
    member.writeFile("/srv/admin", std::string(TestDomainController::ADMIN_PASSWORD) + "\n", 0600);
    const RunResult ldif = member.run({"/usr/bin/python3", std::string(TESSARY_DC_TOOLS) + "/dc_directory.py",
                                       TestDomainController::URL, "/srv/admin", "export"});
    ASSERT_EQ(ldif.exitCode, 0) << ldif.err;
    for (const std::string& expected : std::vector<std::string>{
             "dn: DC=example,DC=com\n", "objectSid: " + DOMAIN_SID + "\n", "sAMAccountName: jdoe\n",
             "objectSid: " + sampleSid(1104) + "\n", "unixHomeDirectory: /home/jdoe\n", "uidNumber: 10001\n",
             "objectSid: " + sampleSid(1107) + "\n", "sAMAccountName: FILESRV$\n",
             "objectSid: " + sampleSid(1105) + "\n", "dNSHostName: filesrv.example.com\n",
             "servicePrincipalName: HOST/filesrv.example.com\n", "objectSid: " + sampleSid(1108) + "\n",
             "member: CN=John Doe,CN=Users,DC=example,DC=com\n", "objectSid: " + sampleSid(1109) + "\n",
             "gidNumber: 10513\n"})
      EXPECT_TRUE(containsText(ldif.out, expected)) << expected;
  }
  EXPECT_EQ(processesIn(network), std::vector<std::string>{});
}

// After -c the member's trust holds with the secrets tessary and the agent left; after -p, with
// a new password and key version at the controller, it holds again.
TEST(DomainMember, ConfigureAndPasswordChangesLeaveAValidJoin) {
  SKIP_OR_FAIL_WITHOUT_CONTROLLER();
  TestDomainController dc;
  Sandbox member;
  StandInAgent agent(member);
  prepareDomainMember(dc, member, agent);
  const int provisioned = dc.keyVersion("FILESRV$");

  const RunResult configured = runTessary(member, {"-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_EQ(dc.keyVersion("FILESRV$"), provisioned + 1);
  expectJoinIsValid(member);
  const std::string domainSid = sambaNet(member, {"getdomainsid"});
  EXPECT_TRUE(containsText(domainSid, "SID for domain EXAMPLE is: " + DOMAIN_SID)) << domainSid;

  const RunResult changed = runTessary(member, {"-p"});
  ASSERT_EQ(changed.exitCode, 0) << changed.err;
  EXPECT_EQ(dc.keyVersion("FILESRV$"), provisioned + 2);
  expectJoinIsValid(member);
  // The agent noted each change with the key version the controller gave it.
  const std::vector<std::string> changes = lines(member.readFile("/var/quorix/machine-password.log").value_or(""));
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_TRUE(containsText(changes[0], ", key version " + std::to_string(provisioned + 1))) << changes[0];
  EXPECT_TRUE(containsText(changes[1], ", key version " + std::to_string(provisioned + 2))) << changes[1];
}

// An administrator's smb.conf that writes the private directory as Samba 3.0 allows, quoted or
// with %L, and a run with -e that leaves that file as it is: the agent stores the machine
// password where that Samba reads its secrets, and the trust holds for Samba 4's member tools
// pointed at that directory. (Samba 4 takes a private dir as written, neither unquoting nor
// substituting it: its configuration names the directory the setting means to Samba 3.0.)
TEST(DomainMember, TheMachinePasswordGoesWhereAQuotedOrSubstitutedPrivateDirSays) {
  SKIP_OR_FAIL_WITHOUT_CONTROLLER();
  const struct {
    const char* setting;
    const char* privateDir;
  } cases[] = {
      {"\"/srv/samba3 private\"", "/srv/samba3 private"},
      {"/srv/samba3/%L/private", "/srv/samba3/FILESRV/private"},
  };
  const std::string smbConfPath = "/opt/zenthra/samba/lib/smb.conf";
  const std::string treeSecrets = "/opt/zenthra/samba/private/secrets.tdb";
  TestDomainController dc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Sandbox member;
    StandInAgent agent(member);
    prepareDomainMember(dc, member, agent);
    const std::string smbConf = std::string("[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.COM\n") +
                                "   netbios name = FILESRV\n   private dir = " + c.setting + "\n";
    member.writeFile(smbConfPath, smbConf);
    std::string memberConf = member.readFile(MEMBER_CONF).value_or("");
    const std::string treeDir = "   private dir = /opt/zenthra/samba/private\n";
    ASSERT_NE(memberConf.find(treeDir), std::string::npos) << memberConf;
    memberConf.replace(memberConf.find(treeDir), treeDir.size(),
                       std::string("   private dir = ") + c.privateDir + "\n");
    member.writeFile(MEMBER_CONF, memberConf);

    const RunResult configured = runTessary(member, {"-c", "-e"});
    ASSERT_EQ(configured.exitCode, 0) << configured.err;
    EXPECT_TRUE(member.readFile(smbConfPath) == smbConf);
    EXPECT_TRUE(member.exists(smbConfPath + "-ZENTHRA"));
    expectJoinIsValid(member);
    // The database Samba 4's configuration names holds the password; the tree's default place none.
    const RunResult named = member.run({Sandbox::peer("testparm"), "-s", "--parameter-name=private dir", MEMBER_CONF});
    EXPECT_EQ(named.out, std::string(c.privateDir) + "\n") << named.err;
    const std::vector<std::string> namedDir = lines(named.out);
    ASSERT_EQ(namedDir.size(), 1U) << named.out;
    const RunResult stored =
        member.run({"/usr/bin/tdbdump", "-k", "SECRETS/MACHINE_PASSWORD/EXAMPLE", namedDir[0] + "/secrets.tdb"});
    EXPECT_EQ(stored.exitCode, 0) << stored.err;
    // The password and the zero byte Samba keeps after it.
    EXPECT_GT(stored.out.size(), 3U) << stored.out;
    EXPECT_EQ(stored.out.substr(stored.out.size() - 3), "\\00") << stored.out;
    EXPECT_FALSE(member.exists(treeSecrets));
  }
}

// What wbinfo says winbind mapped: id → (SID, name); for users also the home directory.
struct Mapped {
  std::string sid, name, home;
};

// Runs wbinfo as the member; its standard output without the final line end.
std::string wbinfo(const Sandbox& member, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {Sandbox::peer("wbinfo")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const RunResult r = member.run(argv);
  std::string out = r.exitCode == 0 ? r.out : "(failed: " + r.out + r.err + ")";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The name the controller holds for a SID, as winbind asks it ("EXAMPLE\\name", its type dropped).
std::string nameOf(const Sandbox& member, const std::string& sid) {
  const std::string named = wbinfo(member, {"--sid-to-name", sid});
  return named.substr(0, named.rfind(' '));
}

// Fields of a line of a password or group file.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

// Samba's own winbindd resolves the controller's users and groups into its idmap database;
// tessary -E exports from that database exactly the mappings winbind reports, with the names
// and home directories winbind gives them from the controller.
TEST(DomainMember, ExportOfWhatWinbindMappedFromTheController) {
  SKIP_OR_FAIL_WITHOUT_CONTROLLER();
  TestDomainController dc;
  Sandbox member;
  StandInAgent agent(member);
  prepareDomainMember(dc, member, agent);
  const RunResult configured = runTessary(member, {"-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;

  const pid_t winbindd = member.spawn(
      {Sandbox::peer("winbindd"), "--foreground", "--no-process-group", "--debug-stdout", "-s", MEMBER_CONF});
  const RunResult ready = member.run(
      {"/bin/sh", "-c",
       "for i in $(seq 300); do " + Sandbox::peer("wbinfo") + " -P >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1"},
      0, std::chrono::seconds(60));
  ASSERT_EQ(ready.exitCode, 0) << member.spawnOutput(winbindd);
  std::map<std::string, Mapped> users, groups;  // by UID or GID
  for (int rid : {1104, 1106, 1107}) {
    const std::string uid = wbinfo(member, {"--sid-to-uid", sampleSid(rid)});
    const std::vector<std::string> entry = fields(wbinfo(member, {"--uid-info", uid}));
    ASSERT_EQ(entry.size(), 7U) << uid;
    const std::string sid = wbinfo(member, {"--uid-to-sid", uid});
    users[uid] = {sid, nameOf(member, sid), entry[5]};
  }
  for (int rid : {513, 1108, 1109}) {
    const std::string gid = wbinfo(member, {"--sid-to-gid", sampleSid(rid)});
    const std::string sid = wbinfo(member, {"--gid-to-sid", gid});
    groups[gid] = {sid, nameOf(member, sid), ""};
  }
  member.stop(winbindd);
  // The home directories winbind gave the users, as a file server that used it has them.
  for (const auto& [uid, user] : users) {
    member.makeDir(user.home, 0700);
    ASSERT_EQ(member.run({"/bin/chown", uid, user.home}).exitCode, 0);
  }
  ASSERT_EQ(member
                .run({"/bin/cp", std::string(MEMBER_STATE) + "/winbindd_idmap.tdb",
                      "/opt/zenthra/samba/var/locks/winbindd_idmap.tdb"})
                .exitCode,
            0);

  const RunResult exported = runTessary(member, {"-V", "-E"});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  std::map<std::string, Mapped> exportedUsers, exportedGroups;
  for (const std::string& line : lines(member.readFile("/var/quorix/samba/passwd").value_or(""))) {
    const std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 7U) << line;
    exportedUsers[f[2]] = {users.count(f[2]) ? users[f[2]].sid : "", "EXAMPLE\\" + f[0], f[5]};
  }
  for (const std::string& line : lines(member.readFile("/var/quorix/samba/group").value_or(""))) {
    const std::vector<std::string> f = fields(line);
    ASSERT_GE(f.size(), 3U) << line;
    exportedGroups[f[2]] = {groups.count(f[2]) ? groups[f[2]].sid : "", "EXAMPLE\\" + f[0], ""};
  }
  auto text = [](const std::map<std::string, Mapped>& m) {
    std::string t;
    for (const auto& [id, e] : m) t += id + " " + e.sid + " " + e.name + " " + e.home + "\n";
    return t;
  };
  EXPECT_EQ(text(exportedUsers), text(users))
      << exported.err << member.readFile("/var/quorix/samba/passwd").value_or("");
  EXPECT_EQ(text(exportedGroups), text(groups));
}

}  // namespace
