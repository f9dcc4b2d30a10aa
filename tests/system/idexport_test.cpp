// The export of winbind's ID mappings (-E and the configure run's export step), run by the
// real binaries inside throwaway roots against the stand-in agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;
using namespace std::string_literals;

const std::string LOCK_DIR = "/opt/zenthra/samba/var/locks";
const std::string DATABASE = LOCK_DIR + "/winbindd_idmap.tdb";
const std::string COPY = DATABASE + ".pre_tessary";
const std::string SMB_CONF = "/opt/zenthra/samba/lib/smb.conf";
const std::string EXPORT_DIR = "/var/quorix/samba";
const std::string PASSWD = EXPORT_DIR + "/passwd";
const std::string GROUP = EXPORT_DIR + "/group";

std::string sid(int rid) { return sampleSid(rid); }

// The syslog record of the scan's log line, "" when there is none.
std::string scanLogLine(const Sandbox& sandbox) {
  std::string found;
  for (const std::string& record : sandbox.syslogRecords())
    if (containsText(record, "SambaSetup::genExportFiles: ")) found = record;
  return found;
}

TEST(IdExport, SampleDomainWithItsMessagesAndTheNobodySetting) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile(SMB_CONF,
                    "[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.COM\n   netbios name = FILESRV\n"
                    "   template shell = /usr/bin/%D-sh\n");
  // jdoe (gid 10513), asmith (no gid: nobody), bwayne (gid 10000), staff, Domain Users and
  // empty; the computer account FILESRV$ cannot be resolved.
  std::vector<TdbRecord> records = winbindRecords({{"UID 1000", sid(1104)},
                                                   {"UID 200", sid(1106)},
                                                   {"UID 400", sid(1108)},
                                                   {"UID 500", sid(1105)},
                                                   {"GID 0501", sid(513)},
                                                   {"GID 1000", sid(1108)},
                                                   {"GID 200", sid(1109)},
                                                   {"GID 300", sid(1104)},
                                                   {"GID 600", sid(1105)}});
  records.push_back({"uid 300\0"s, sid(1107) + '\0'});
  sandbox.writeFile(DATABASE, tdbImage(records), 0600);
  // jdoe owns his candidate; asmith owns two other entries but not his candidate; bwayne owns nothing.
  ASSERT_EQ(sandbox
                .shell("cd /home && mkdir -p EXAMPLE && cd EXAMPLE && mkdir jdoe asmith asmith.old archive-asmith && "
                       "chown 1000 jdoe && chown 200 asmith.old archive-asmith")
                .exitCode,
            0);
  std::string asmithHome;
  for (const std::string& entry : lines(sandbox.shell("ls -U /home/EXAMPLE").out))
    if (asmithHome.empty() && (entry == "asmith.old" || entry == "archive-asmith"))
      asmithHome = "/home/EXAMPLE/" + entry;

  const RunResult r = runTessary(sandbox, {"-V", "-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // In the text order of the UIDs; the shell template is written as it is.
  const std::string asmithLine = "asmith:x:200:501:asmith:" + asmithHome + ":/usr/bin/%D-sh\n";
  EXPECT_EQ(sandbox.readFile(PASSWD), "jdoe:x:1000:10513:jdoe:/home/EXAMPLE/jdoe:/usr/bin/%D-sh\n" + asmithLine +
                                          "bwayne:x:300:10000:bwayne:/home/EXAMPLE/bwayne:/usr/bin/%D-sh\n");
  EXPECT_EQ(sandbox.readFile(GROUP),
            "Domain Users:x:0501:jdoe,asmith\n"
            "staff:x:1000:jdoe,asmith\n"
            "empty:x:200:\n");
  EXPECT_EQ(sandbox.statOf(PASSWD).st_mode & 07777, 0644U);
  EXPECT_EQ(sandbox.statOf(GROUP).st_mode & 07777, 0644U);
  EXPECT_EQ(sandbox.shell("ls -A " + EXPORT_DIR).out, "group\npasswd\n");

  const std::string reason = "cannot resolve SID " + sid(1105);
  for (const std::string& message : std::vector<std::string>{
           "Exporting uids and gids from winbindd idmap file...\n",
           "Looking up User by SID: " + sid(1104) + "\nExporting user=jdoe uid=1000 gid=10513\n",
           "Exporting user=asmith uid=200 gid=501\n", "Not a user object: " + sid(1108) + "\n",
           "Looking up User by SID: " + sid(1105) + "\nUnable to find user: " + sid(1105) + " (reason: " + reason +
               ")\n",
           "Looking up Group by SID: " + sid(513) + "\nAdding Group Member: : jdoe\nAdding Group Member: : asmith\n",
           "Looking up Group by SID: " + sid(1109) + "\nLooking up Group by SID: " + sid(1104) +
               "\nLooking up Group by SID: " + sid(1105) + "\nUnable to find group: 600 (reason: " + reason + ")\n",
           // A member the agent knows only by its distinguished name cannot be written on a group line.
           "Warning: left the member \"CN=Departed User,CN=Users,DC=example,DC=com\" out of group staff: the agent "
           "knows no account name for it.\n",
           "Tessary Exit Code=0 (Success).\n"})
    EXPECT_TRUE(containsText(r.err, message)) << message << "\n--- in ---\n" << r.err;
  // The scan's record count is logged only; mappings that share a SID share its reverse record.
  EXPECT_FALSE(containsText(r.err, "SambaSetup::genExportFiles"));
  EXPECT_TRUE(containsText(scanLogLine(sandbox), "SambaSetup::genExportFiles: " + DATABASE + " (records=19) (rc=0)"))
      << scanLogLine(sandbox);

  // With bwayne's group as the nobody GID he gets Domain Users' mapping, and asmith keeps 65534.
  writeAgentConfig(sandbox, "nss.nobody.gid: 10000\n");
  const RunResult nobody = runTessary(sandbox, {"-E"});
  ASSERT_EQ(nobody.exitCode, 0) << nobody.err;
  const std::vector<std::string> users = lines(*sandbox.readFile(PASSWD));
  ASSERT_EQ(users.size(), 3U);
  EXPECT_EQ(users[0], "jdoe:x:1000:10513:jdoe:/home/EXAMPLE/jdoe:/usr/bin/%D-sh");
  EXPECT_EQ(users[1], "asmith:x:200:65534:asmith:" + asmithHome + ":/usr/bin/%D-sh");
  EXPECT_EQ(users[2], "bwayne:x:300:501:bwayne:/home/EXAMPLE/bwayne:/usr/bin/%D-sh");
}

// A user object of the sample domain's kind for the snapshot; name is written base64-encoded.
std::string userRecord(const std::string& cn, const std::string& base64Name, int rid, int gid) {
  return "\ndn: CN=" + cn + ",CN=Users,DC=example,DC=com\nobjectClass: user\ncn: " + cn +
         "\nsAMAccountName:: " + base64Name + "\nobjectSid: " + sid(rid) + "\ngidNumber: " + std::to_string(gid) + "\n";
}

TEST(IdExport, NamesAndIdsThatALineCannotCarryAreLeftOutWithTheirReason) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  agent.stop();
  // "root:x:0:0:", "jd" line end "root::0:0::/:/bin/sh", and "plain".
  const std::string snapshot = sampleDomainLdif() + userRecord("Colon", "cm9vdDp4OjA6MDo=", 2001, 10000) +
                               userRecord("Newline", "amQKcm9vdDo6MDowOjovOi9iaW4vc2g=", 2002, 10000) +
                               userRecord("Plain", "cGxhaW4=", 2003, 10000) +
                               "\ndn: CN=Mixed,CN=Users,DC=example,DC=com\nobjectClass: group\ncn: Mixed\n"
                               "sAMAccountName: Mixed\nobjectSid: " +
                               sid(2004) +
                               "\nmember: CN=Plain,CN=Users,DC=example,DC=com\n"
                               "member: CN=Colon,CN=Users,DC=example,DC=com\n";
  agent.start(snapshot);
  sandbox.makeDir("/home/EXAMPLE");
  sandbox.writeFile(DATABASE,
                    tdbImage(winbindRecords({{"UID 2001", sid(2001)},
                                             {"UID 2002", sid(2002)},
                                             {"UID 2003", sid(2003)},
                                             {"UID 4294967295", sid(1104)},
                                             {"UID x12", sid(1106)},
                                             {"GID 2004", sid(2004)},
                                             {"GID 2005", sid(1109)}})),
                    0600);
  const RunResult r = runTessary(sandbox, {"-V", "-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile(PASSWD), "plain:x:2003:10000:plain:/home/EXAMPLE/plain:/bin/false\n");
  // A member a group line cannot hold is left out of the group, not the group out of the file.
  EXPECT_EQ(sandbox.readFile(GROUP), "Mixed:x:2004:plain\nempty:x:2005:\n");
  for (const std::string& message :
       std::vector<std::string>{"Unable to find user: " + sid(2001) + " (reason: the name holds a \":\")\n",
                                "Unable to find user: " + sid(2002) + " (reason: the name holds a line end)\n",
                                "Unable to find user: " + sid(1104) + " (reason: the idmap record holds no valid ID)\n",
                                "Unable to find user: " + sid(1106) + " (reason: the idmap record holds no valid ID)\n",
                                "Warning: left the member \"root:x:0:0:\" out of group Mixed: the agent knows no "
                                "account name for it.\n"})
    EXPECT_TRUE(containsText(r.err, message)) << message << "\n--- in ---\n" << r.err;
}

// An account or group of the domain whose line a password or group file would read as compat
// syntax, or whose home directory or shell would lead elsewhere (a name or an smb.conf template
// or workgroup), is left out with its reason; the entries that mean what they say are written.
TEST(IdExport, EntriesThatWouldMeanSomethingElseInTheFilesAreLeftOut) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  agent.stop();
  auto user = [](const std::string& cn, const std::string& name, int rid) {
    return "\ndn: CN=" + cn + ",CN=Users,DC=example,DC=com\nobjectClass: user\ncn: " + cn +
           "\nsAMAccountName: " + name + "\nobjectSid: " + sid(rid) + "\ngidNumber: 10000\n";
  };
  auto group = [](const std::string& cn, const std::string& name, int rid) {
    return "\ndn: CN=" + cn + ",CN=Users,DC=example,DC=com\nobjectClass: group\ncn: " + cn +
           "\nsAMAccountName: " + name + "\nobjectSid: " + sid(rid) + "\nmember: CN=Plain,CN=Users,DC=example,DC=com\n";
  };
  agent.start(sampleDomainLdif() + user("Climber", "../../root", 2001) + user("Plus", "+", 2002) +
              user("Minus", "-jdoe", 2003) + user("At", "@ops", 2004) + user("Dots", "..", 2005) +
              user("Plain", "plain", 2006) + group("Excluded", "-@staff", 2007) + group("Included", "+", 2008) +
              group("Dotted", "...", 2009) + group("Staffers", "staffers", 2010));
  sandbox.makeDir("/home/EXAMPLE");
  sandbox.writeFile(DATABASE,
                    tdbImage(winbindRecords({{"UID 2001", sid(2001)},
                                             {"UID 2002", sid(2002)},
                                             {"UID 2003", sid(2003)},
                                             {"UID 2004", sid(2004)},
                                             {"UID 2005", sid(2005)},
                                             {"UID 2006", sid(2006)},
                                             {"GID 2007", sid(2007)},
                                             {"GID 2008", sid(2008)},
                                             {"GID 2009", sid(2009)},
                                             {"GID 2010", sid(2010)}})),
                    0600);
  const std::string compat = "which the password and group files read as compat syntax)\n";
  const RunResult r = runTessary(sandbox, {"-V", "-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile(PASSWD), "plain:x:2006:10000:plain:/home/EXAMPLE/plain:/bin/false\n");
  EXPECT_EQ(sandbox.readFile(GROUP), "staffers:x:2010:plain\n");
  for (const std::string& message : std::vector<std::string>{
           "Unable to find user: " + sid(2001) +
               " (reason: the home directory \"/home/EXAMPLE/../../root\" holds a \"..\" component)\n",
           "Unable to find user: " + sid(2002) + " (reason: the name \"+\" begins with \"+\", " + compat,
           "Unable to find user: " + sid(2003) + " (reason: the name \"-jdoe\" begins with \"-\", " + compat,
           "Unable to find user: " + sid(2004) + " (reason: the name \"@ops\" begins with \"@\", " + compat,
           "Unable to find user: " + sid(2005) + " (reason: the name \"..\" is only dots)\n",
           "Unable to find group: 2007 (reason: the name \"-@staff\" begins with \"-\", " + compat,
           "Unable to find group: 2008 (reason: the name \"+\" begins with \"+\", " + compat,
           "Unable to find group: 2009 (reason: the name \"...\" is only dots)\n"})
    EXPECT_TRUE(containsText(r.err, message)) << message << "\n--- in ---\n" << r.err;

  // The templates and the workgroup of smb.conf make every home directory or shell, and so every
  // user line, mean something else: no user is exported, the groups still are.
  const struct {
    const char* setting;
    std::string reason;
  } settings[] = {
      {"   workgroup = ..\n", "the home directory \"/home/../plain\" holds a \"..\" component"},
      {"   template homedir = /home/./%U\n", "the home directory \"/home/./plain\" holds a \".\" component"},
      {"   template shell = bin/sh\n", "the shell \"bin/sh\" is not an absolute path"},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.setting);
    sandbox.writeFile(SMB_CONF,
                      "[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.COM\n   netbios name = FILESRV\n" +
                          std::string(setting.setting));
    const RunResult run = runTessary(sandbox, {"-V", "-E"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(sandbox.readFile(PASSWD), "");
    EXPECT_EQ(sandbox.readFile(GROUP), "staffers:x:2010:plain\n");
    EXPECT_TRUE(containsText(run.err, "Unable to find user: " + sid(2006) + " (reason: " + setting.reason + ")\n"))
        << run.err;
  }
}

// Records as stored with or without winbind's terminating zero byte are read whole; a malformed
// one is named in a warning and skipped, and the rest is exported.
TEST(IdExport, UnterminatedRecordsAreReadWholeAndMalformedOnesSkipped) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.makeDir("/home/EXAMPLE");
  std::vector<TdbRecord> records = winbindRecords({{"UID 1000", sid(1104)}, {"GID 0501", sid(513)}});
  records.push_back({"UID 100123", sid(1107)});
  records.push_back({"UID 200\0"s, "S-1-5-21-1004336348-1177238915-68200333O-1106\0"s});
  records.push_back({"GID 1000\0"s, "\0"s});
  records.push_back({"S-1-5-21-x\0"s, "GID 7\0"s});
  sandbox.writeFile(DATABASE, tdbImage(records), 0600);

  const RunResult r = runTessary(sandbox, {"-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile(PASSWD),
            "jdoe:x:1000:10513:jdoe:/home/EXAMPLE/jdoe:/bin/false\n"
            "bwayne:x:100123:10000:bwayne:/home/EXAMPLE/bwayne:/bin/false\n");
  EXPECT_EQ(sandbox.readFile(GROUP), "Domain Users:x:0501:jdoe,asmith\n");
  const std::string warnings[] = {
      "Warning: skipped the idmap record \"UID 200\": the value is not a SID.\n",
      "Warning: skipped the idmap record \"GID 1000\": the value is not a SID.\n",
      "Warning: skipped the idmap record \"S-1-5-21-x\": the key is not a SID.\n",
  };
  std::string logged;
  for (const std::string& record : sandbox.syslogRecords()) logged += record + "\n";
  for (const std::string& warning : warnings) {
    EXPECT_TRUE(containsText(r.err, warning)) << warning << "--- in ---\n" << r.err;
    EXPECT_TRUE(containsText(logged, warning.substr(0, warning.size() - 1))) << warning << "--- in ---\n" << logged;
  }
}

TEST(IdExport, UsersWhoseHomeDirectoryCannotBeSearchedAreLeftOut) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile(DATABASE, tdbImage(winbindRecords({{"UID 1000", sid(1104)}, {"GID 1000", sid(1108)}})), 0600);
  const struct {
    const char* what;
    const char* make;
    const char* reason;
  } cases[] = {
      {"missing", "rm -rf /home/EXAMPLE", "/home/EXAMPLE: No such directory"},
      {"a file", "rm -rf /home/EXAMPLE && mkdir -p /home && touch /home/EXAMPLE", "/home/EXAMPLE: Failed to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sandbox.shell(c.make).exitCode, 0);
    const RunResult r = runTessary(sandbox, {"-V", "-E"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(containsText(r.err, "Unable to find user: " + sid(1104) + " (reason: " + c.reason + ")\n")) << r.err;
    EXPECT_FALSE(containsText(r.err, "Exporting user=jdoe")) << r.err;
    EXPECT_EQ(sandbox.readFile(PASSWD), "");
    EXPECT_EQ(sandbox.readFile(GROUP), "staff:x:1000:jdoe,asmith\n");
  }
}

// Samba's reading of smb.conf decides: the lock directory it names (by a synonym) holds the
// database, and the workgroup is upper-cased for the home directories, as Samba does.
TEST(IdExport, TheDatabaseIsReadWhereSmbConfPutsItWithSambasWorkgroup) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile(SMB_CONF, "[global]\n   workgroup = example\n   lock dir = /var/lib/samba3-locks\n");
  const std::string image = tdbImage(winbindRecords({{"UID 1000", sid(1104)}, {"GID 1000", sid(1108)}}));
  sandbox.writeFile("/var/lib/samba3-locks/winbindd_idmap.tdb", image, 0600);
  ASSERT_EQ(sandbox.shell("mkdir -p /home/EXAMPLE/jdoe && chown 1000 /home/EXAMPLE/jdoe").exitCode, 0);
  const RunResult r = runTessary(sandbox, {"-V", "-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile(PASSWD), "jdoe:x:1000:10513:jdoe:/home/EXAMPLE/jdoe:/bin/false\n");
  EXPECT_EQ(sandbox.readFile(GROUP), "staff:x:1000:jdoe,asmith\n");
  EXPECT_FALSE(sandbox.exists(DATABASE));
  // The database was read, not written: byte for byte what was laid.
  EXPECT_EQ(sandbox.readFile("/var/lib/samba3-locks/winbindd_idmap.tdb"), image);

  // A release that reports a state directory keeps the database there, not with the locks; the
  // smb.conf's state directory overrides the build's.
  StandInSamba withState;
  withState.stateDir = "/var/lib/samba-state";
  withState.smbConf = "[global]\n   workgroup = EXAMPLE\n   lock dir = /var/lib/samba3-locks\n";
  withState.layInto(sandbox);
  const std::string asmithOnly = tdbImage(winbindRecords({{"UID 200", sid(1106)}}));
  sandbox.writeFile("/var/lib/samba-state/winbindd_idmap.tdb", asmithOnly, 0600);
  ASSERT_EQ(runTessary(sandbox, {"-E"}).exitCode, 0);
  EXPECT_EQ(sandbox.readFile(PASSWD), "asmith:x:200:65534:asmith:/home/EXAMPLE/asmith:/bin/false\n");
  sandbox.writeFile(SMB_CONF, *withState.smbConf + "   state directory = /srv/state\n");
  sandbox.writeFile("/srv/state/winbindd_idmap.tdb", image, 0600);
  ASSERT_EQ(runTessary(sandbox, {"-E"}).exitCode, 0);
  EXPECT_EQ(sandbox.readFile(PASSWD), "jdoe:x:1000:10513:jdoe:/home/EXAMPLE/jdoe:/bin/false\n");
}

TEST(IdExport, TheDatabaseReadAndWhatIsNotExported) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  const std::string jdoeOnly = tdbImage(winbindRecords({{"UID 1000", sid(1104)}}));
  const struct {
    const char* what;
    std::optional<std::string> database;  // the content of the database in the lock directory
    std::vector<std::string> arguments;   // after -E
    int exitCode;
    std::string passwd;  // the user file written, "" when none
    std::string logged;  // in the scan's log line
    bool traversed;      // whether the traversal succeeded
  } cases[] = {
      {"-t names the database to read",
       jdoeOnly,
       {"-t", "/srv/other/other.tdb"},
       0,
       "bwayne:x:300:10000:bwayne:/home/EXAMPLE/bwayne:/bin/false\n",
       "SambaSetup::genExportFiles: /srv/other/other.tdb (records=7) (rc=0)",
       true},
      // A host that never ran winbind: nothing to export, and nothing wrong.
      {"no database", std::nullopt, {}, 0, "", "SambaSetup::genExportFiles: " + DATABASE + " (records=0) (rc=", false},
      {"not a tdb",
       "this is not a tdb\n",
       {},
       181,
       "",
       "SambaSetup::genExportFiles: " + DATABASE + " (records=0) (rc=",
       false},
      {"SID records only",
       tdbImage({{sid(1104) + '\0', "UID 1000\0"s}, {sid(513) + '\0', "GID 501\0"s}}),
       {},
       0,
       "",
       "SambaSetup::genExportFiles: " + DATABASE + " (records=2) (rc=0)",
       true},
  };
  sandbox.makeDir("/home/EXAMPLE");
  sandbox.writeFile("/srv/other/other.tdb", tdbImage(winbindRecords({{"UID 300", sid(1107)}, {"GID 1", sid(9)}})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sandbox.shell("rm -rf " + EXPORT_DIR + " " + DATABASE).exitCode, 0);
    if (c.database) sandbox.writeFile(DATABASE, *c.database, 0600);
    std::vector<std::string> arguments = {"-E"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult r = runTessary(sandbox, arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 181) {
      EXPECT_TRUE(containsText(
          r.err, "Cannot read the idmap database " + DATABASE + ": it is damaged or not a tdb database (rc="))
          << r.err;
    }
    if (c.passwd.empty()) {
      EXPECT_FALSE(sandbox.exists(PASSWD));
      EXPECT_FALSE(sandbox.exists(GROUP));
    } else {
      EXPECT_EQ(sandbox.readFile(PASSWD), c.passwd);
    }
    EXPECT_TRUE(containsText(scanLogLine(sandbox), c.logged)) << scanLogLine(sandbox);
    EXPECT_EQ(containsText(scanLogLine(sandbox), "(rc=0)"), c.traversed);
    // -E never copies the database.
    EXPECT_EQ(sandbox.shell("ls -A " + LOCK_DIR + " /srv/other").out, std::string("/opt/zenthra/samba/var/locks:\n") +
                                                                          (c.database ? "winbindd_idmap.tdb\n" : "") +
                                                                          "\n/srv/other:\nother.tdb\n");
  }

  // Users to export but no user file named: only the group file is written.
  ASSERT_EQ(sandbox.shell("rm -rf " + EXPORT_DIR).exitCode, 0);
  sandbox.writeFile(DATABASE, tdbImage(winbindRecords({{"UID 1000", sid(1104)}, {"GID 1", sid(1109)}})), 0600);
  const RunResult noUserFile =
      runOperationDriver(sandbox, {"init", "uidFile=", "gidFile=" + GROUP, "genExportFiles", "export"});
  EXPECT_EQ(noUserFile.exitCode, 0) << noUserFile.err;
  EXPECT_FALSE(sandbox.exists(PASSWD));
  EXPECT_EQ(sandbox.readFile(GROUP), "empty:x:1:\n");
}

RunResult exportStep(const Sandbox& sandbox, const std::vector<std::string>& fields = {}) {
  std::vector<std::string> args = {"init", "verbose=1", "uidFile=" + PASSWD, "gidFile=" + GROUP};
  args.insert(args.end(), fields.begin(), fields.end());
  args.insert(args.end(), {"genExportFiles", "backup"});
  return runOperationDriver(sandbox, args);
}

TEST(IdExport, ConfigureRunCopiesTheDatabaseAndKeepsAGoodCopy) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  const std::string first = tdbImage(winbindRecords({{"UID 1000", sid(1104)}}));
  const std::string second = tdbImage(winbindRecords({{"UID 1000", sid(1104)}, {"UID 300", sid(1107)}}));
  const std::string third = tdbImage(winbindRecords({{"UID 200", sid(1106)}}));
  sandbox.makeDir("/home/EXAMPLE");

  sandbox.writeFile(DATABASE, first, 0600);
  RunResult r = exportStep(sandbox);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile(COPY), first);
  EXPECT_EQ(sandbox.statOf(COPY).st_mode & 07777, 0600U);
  EXPECT_EQ(lines(*sandbox.readFile(PASSWD)).size(), 1U);

  // Every run copies again, replacing the previous copy.
  sandbox.writeFile(DATABASE, second, 0600);
  ASSERT_EQ(exportStep(sandbox).exitCode, 0);
  EXPECT_EQ(sandbox.readFile(COPY), second);
  EXPECT_EQ(lines(*sandbox.readFile(PASSWD)).size(), 2U);

  // -t names where the copy goes, its directory made; the database read is still the lock directory's.
  sandbox.writeFile(DATABASE, third, 0600);
  r = exportStep(sandbox, {"tdbFile=/srv/copies/new/idmap.tdb"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sandbox.readFile("/srv/copies/new/idmap.tdb"), third);
  EXPECT_EQ(sandbox.readFile(COPY), second);
  EXPECT_EQ(sandbox.readFile(PASSWD), "asmith:x:200:65534:asmith:/home/EXAMPLE/asmith:/bin/false\n");

  // -t naming a file of its own, or a copy of the database as it was: it is backed up as the
  // first backup, then the copy follows the database; a directory there is left alone.
  sandbox.writeFile("/srv/copies/other.tdb", second, 0600);
  r = exportStep(sandbox, {"tdbFile=/srv/copies/other.tdb"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(containsText(r.err, "Backup winbindd_idmap.tdb failed.")) << r.err;
  EXPECT_EQ(sandbox.readFile("/srv/copies/other.tdb.pre_tessary"), second);
  EXPECT_EQ(sandbox.readFile("/srv/copies/other.tdb"), sandbox.readFile(DATABASE));
  sandbox.makeDir("/srv/copies/dir.tdb");
  r = exportStep(sandbox, {"tdbFile=/srv/copies/dir.tdb"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "Backup winbindd_idmap.tdb failed.\n")) << r.err;
  EXPECT_TRUE(S_ISDIR(sandbox.statOf("/srv/copies/dir.tdb").st_mode));
  EXPECT_EQ(sandbox.readFile(PASSWD), "asmith:x:200:65534:asmith:/home/EXAMPLE/asmith:/bin/false\n");
  r = exportStep(sandbox, {"tdbFile=/srv/copies/new/idmap.tdb"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(containsText(r.err, "Backup winbindd_idmap.tdb failed.")) << r.err;
  EXPECT_EQ(sandbox.readFile("/srv/copies/new/idmap.tdb"), third);

  // A database that cannot be read: the run fails, and the good copy and the export files stay.
  // No database at all is no failure, and still leaves them.
  sandbox.writeFile(DATABASE, second, 0600);
  ASSERT_EQ(exportStep(sandbox).exitCode, 0);
  const std::string exported = *sandbox.readFile(PASSWD);
  const struct {
    std::string make;  // DB stands for the database
    int exitCode;
    const char* reason;
  } damages[] = {
      {"rm -f DB && mkdir DB", 181, "Is a directory"},
      {"rm -rf DB", 0, nullptr},
      {"printf 'not a tdb\\n' > DB", 181, "it is damaged or not a tdb database"},
      {"cp " + COPY + " DB && truncate -s $(($(stat -c %s DB) / 2)) DB", 181, "it is damaged or not a tdb database"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.make);
    std::string command = damage.make;
    for (std::size_t at; (at = command.find("DB")) != std::string::npos;) command.replace(at, 2, DATABASE);
    ASSERT_EQ(sandbox.shell(command).exitCode, 0);
    r = exportStep(sandbox);
    EXPECT_EQ(r.exitCode, damage.exitCode) << r.err;
    // Only a database that is there and cannot be read makes the copy fail; none is nothing to copy.
    EXPECT_EQ(containsText(r.err, "Backup winbindd_idmap.tdb failed.\n"), damage.reason != nullptr) << r.err;
    if (damage.reason != nullptr) {
      EXPECT_TRUE(containsText(r.err, "Cannot read the idmap database " + DATABASE + ": " + damage.reason)) << r.err;
    }
    EXPECT_EQ(sandbox.readFile(COPY), second);
    EXPECT_EQ(sandbox.readFile(PASSWD), exported);
    EXPECT_EQ(sandbox.shell("ls -A " + LOCK_DIR + " | grep -c tmp").out, "0\n");
  }
}

TEST(IdExport, AnExportFileThatCannotBeWrittenFailsAndLeavesTheOldFile) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile(DATABASE, tdbImage(winbindRecords({{"UID 1000", sid(1104)}, {"GID 1000", sid(1108)}})), 0600);
  sandbox.makeDir("/home/EXAMPLE");
  const std::string mount = "mkdir -p " + EXPORT_DIR + " && mount -t tmpfs -o size=64k tmpfs " + EXPORT_DIR +
                            " && printf 'old passwd\\n' > " + PASSWD + " && ";
  const struct {
    const char* what;
    std::string make;
    const char* reason;
  } cases[] = {
      {"full", mount + "(dd if=/dev/zero of=" + EXPORT_DIR + "/filler bs=4k 2>/dev/null; true)",
       "No space left on device"},
      {"read-only", mount + "mount -o remount,ro " + EXPORT_DIR, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sandbox.shell(c.make).exitCode, 0);
    const RunResult r = runTessary(sandbox, {"-V", "-E"});
    EXPECT_EQ(r.exitCode, 179) << r.err;
    EXPECT_TRUE(containsText(r.err, "Cannot write export file " + PASSWD + ": ")) << r.err;
    EXPECT_TRUE(containsText(r.err, c.reason)) << r.err;
    EXPECT_TRUE(containsText(r.err, "Tessary Exit Code=179 (Failure).\n")) << r.err;
    EXPECT_EQ(sandbox.readFile(PASSWD), "old passwd\n");
    EXPECT_EQ(sandbox.shell("ls -A " + EXPORT_DIR + " | grep -c tmp").out, "0\n");
    ASSERT_EQ(sandbox.shell("umount " + EXPORT_DIR).exitCode, 0);
  }
}

// A joined host whose idmap database and home directories the generator made for a domain of
// this many users and groups; snapshot: the directory for the agent, which is not running yet.
void generateDomain(Sandbox& sandbox, StandInAgent& agent, int users, std::string& snapshot) {
  prepareJoinedHost(sandbox, agent);
  agent.stop();
  const RunResult generated = sandbox.run({TESSARY_IDMAP_GENERATOR, "--users", std::to_string(users), "--ldif",
                                           "/srv/generated.ldif", "--tdb", DATABASE, "--homes", "/home/EXAMPLE"});
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  snapshot = *sandbox.readFile("/srv/generated.ldif");
}

TEST(IdExport, GeneratedDomainInWinbindsFormat) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  std::string snapshot;
  ASSERT_NO_FATAL_FAILURE(generateDomain(sandbox, agent, 40, snapshot));
  agent.start(snapshot);

  // Samba's own reader takes the database for winbind's.
  const RunResult dump = sandbox.shell(Sandbox::peer("net") + " idmap dump " + DATABASE + " 2>&1");
  EXPECT_TRUE(containsText(dump.out, "USER HWM 100040\n")) << dump.out;
  EXPECT_TRUE(containsText(dump.out, "GID 200000 " + sid(513) + "\n")) << dump.out;
  EXPECT_TRUE(containsText(dump.out, "UID 100003 " + sid(100003) + "\n")) << dump.out;

  const RunResult r = runTessary(sandbox, {"-E"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> users = lines(*sandbox.readFile(PASSWD));
  const std::vector<std::string> groups = lines(*sandbox.readFile(GROUP));
  ASSERT_EQ(users.size(), 40U);
  ASSERT_EQ(groups.size(), 40U);
  EXPECT_EQ(users[0], "user0:x:100000:200000:user0:/home/EXAMPLE/user0:/bin/false");
  EXPECT_EQ(users[1], "user1:x:100001:200001:user1:/home/EXAMPLE/user1.old:/bin/false");
  EXPECT_EQ(users[3], "user3:x:100003:200000:user3:/home/EXAMPLE/user3:/bin/false");
  EXPECT_EQ(groups[0], "Domain Users:x:200000:");
  EXPECT_EQ(groups[1], "group1:x:200001:user1,user2,user3");
  EXPECT_EQ(groups[39], "group39:x:200039:user39,user0,user1");
}

// The agent's request number (from 1) of the nth getObject it received, from its listing.
long requestOfLookup(const std::string& agentOutput, int nth) {
  for (const std::string& line : lines(agentOutput)) {
    const std::size_t at = line.find(": request ");
    if (at == std::string::npos || !containsText(line, ": getObject") || --nth > 0) continue;
    return std::stol(line.substr(at + 10));
  }
  return -1;
}

// A domain of 300 users and 300 groups: many windows of lookups in flight. The export files
// list every entry in ID order; a user the agent does not know costs only its own line (and
// the groups only that member); an agent that dies in the middle of a window stops the export
// with 182 and changes no file.
TEST(IdExport, LookupsOfManyWindowsKeepTheirOrderAndTheirOwnFailures) {
  const struct {
    const char* what;
    bool userUnknown;  // user150 is not in the agent's directory
    bool agentDies;    // at the 150th lookup
    int exitCode;
  } cases[] = {{"all known", false, false, 0}, {"one user unknown", true, false, 0}, {"agent dies", false, true, 182}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    std::string snapshot;
    ASSERT_NO_FATAL_FAILURE(generateDomain(sandbox, agent, 300, snapshot));
    if (c.userUnknown) {
      const std::size_t at = snapshot.find("dn: CN=user150,");
      ASSERT_NE(at, std::string::npos);
      snapshot.erase(at, snapshot.find("\n\n", at) + 2 - at);
    }
    sandbox.writeFile(PASSWD, "earlier:x:1:1:earlier:/home/earlier:/bin/sh\n");
    if (c.agentDies) {
      agent.start(snapshot, {"--exit-after", "1000000"});
      ASSERT_EQ(runTessary(sandbox, {"-E"}).exitCode, 0);
      const long dying = requestOfLookup(agent.output(), 150);
      ASSERT_GT(dying, 150);
      agent.stop();
      sandbox.writeFile(PASSWD, "earlier:x:1:1:earlier:/home/earlier:/bin/sh\n");
      agent.start(snapshot, {"--exit-after", std::to_string(dying - 1)});
    } else {
      agent.start(snapshot);
    }

    const RunResult r = runTessary(sandbox, {"-V", "-E"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::vector<std::string> users = lines(sandbox.readFile(PASSWD).value_or(""));
    if (c.agentDies) {
      EXPECT_TRUE(containsText(agent.output(), "killed at request"));
      EXPECT_TRUE(containsText(r.err, "ID export stopped, no export file was changed: The agent closed the connection"))
          << r.err;
      EXPECT_EQ(users, (std::vector<std::string>{"earlier:x:1:1:earlier:/home/earlier:/bin/sh"}));
      continue;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i)
      if (!(c.userUnknown && i == 150)) expected.push_back("user" + std::to_string(i));
    std::vector<std::string> names;
    for (const std::string& line : users) names.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(lines(sandbox.readFile(GROUP).value_or("")).size(), 300U);
    EXPECT_EQ(containsText(r.err, "Unable to find user: " + sid(100150) + " (reason: cannot resolve SID"),
              c.userUnknown)
        << r.err;
  }
}

}  // namespace
