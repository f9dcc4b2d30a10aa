// The secrets database records and the machine password, against the stand-in agent.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <tdb.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"
#include "tests/unit/scratch_dir.h"

namespace {

using namespace tessary_test;

const char* const SECRETS = "/opt/zenthra/samba/private/secrets.tdb";
const std::string PRIVATE_DIR = "/opt/zenthra/samba/private";
const std::string SMB_CONF = "/opt/zenthra/samba/lib/smb.conf";
const std::string BACKUP = std::string(SECRETS) + ".pre_tessary";
const char* const KRB5_CONF =
    "[libdefaults]\n  default_realm = EXAMPLE.COM\n  allow_weak_crypto = true\n"
    "  permitted_enctypes = aes256-cts-hmac-sha1-96 rc4-hmac aes128-cts-hmac-sha1-96\n";

// Variables for a run with a test library preloaded, ending in a blank.
std::string preloading(const std::string& library, const std::string& variables) {
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=" + library + " " +
         variables + " ";
}

// The secrets step of the configure run alone; environment: variables for it, ending in a blank.
RunResult writeSecrets(const Sandbox& sandbox, const std::string& environment = "") {
  return sandbox.shell(environment + TESSARY_OPERATION_DRIVER + " init verbose=1 genSecretsKeys");
}

std::string dump(const Sandbox& sandbox) { return sandbox.run({"/usr/bin/tdbdump", SECRETS}).out; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Samba's 68-byte record of S-1-5-21-a-b-c.
std::string sidRecord(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::string record("\x01\x04\x00\x00\x00\x00\x00\x05", 8);
  for (std::uint32_t value : {21U, a, b, c})
    for (int shift = 0; shift < 32; shift += 8) record += static_cast<char>((value >> shift) & 0xff);
  record.resize(68, '\0');
  return record;
}

// A database that Samba and others use: a machine password and another domain's SID, which a
// run must keep, and an outdated SID of this domain, which it replaces.
const std::vector<TdbRecord>& earlierRecords() {
  static const std::vector<TdbRecord> records = {
      // Samba keeps the terminating zero byte of the password in the record.
      {"SECRETS/MACHINE_PASSWORD/EXAMPLE", std::string("earlier machine password") + '\0'},
      {"SECRETS/SID/OTHERDOM", sidRecord(1, 2, 3)},
      {"SECRETS/SID/EXAMPLE", sidRecord(9, 9, 9)},
  };
  return records;
}

const std::string& earlierImage() {
  static const std::string image = tdbImage(earlierRecords());
  return image;
}

// The host's records as tdbdump prints them, joined; "absent" without a database. A run killed
// in the middle of its commit leaves libtdb's note to roll it back, which the next program
// that opens the database for writing (Samba, tdbtool) follows first; until then tdbdump,
// which only reads, refuses the file.
std::string recordsNow(const Sandbox& sandbox) {
  if (!sandbox.exists(SECRETS)) return "absent";
  const RunResult check = sandbox.run({"/usr/bin/tdbtool", SECRETS, "check"});
  if (!containsText(check.out, "Database integrity is OK")) return "unreadable: " + check.out + check.err;
  std::string failure;
  const auto records = secretsRecords(sandbox, SECRETS, failure);
  if (!records) return "unreadable: " + failure;
  std::string joined;
  for (const std::string& record : *records) joined += record;
  return joined;
}

// A host with or without an earlier database, the stand-in agent serving it.
struct SecretsHost {
  explicit SecretsHost(bool withDatabase) : agent(sandbox) {
    prepareJoinedHost(sandbox, agent);
    sandbox.writeFile("/etc/krb5.conf", KRB5_CONF);
    if (withDatabase) sandbox.writeFile(SECRETS, earlierImage(), 0600);
  }
  Sandbox sandbox;
  StandInAgent agent;
};

// Samba's net, reading the host's secrets database.
RunResult sambaNet(const Sandbox& sandbox, const std::string& arguments) {
  return sandbox.shell(
      "mkdir -p /srv/lock && printf '[global]\\n  workgroup = EXAMPLE\\n  netbios name = FILESRV\\n"
      "  private dir = " +
      PRIVATE_DIR + "\\n  lock directory = /srv/lock\\n  state directory = /srv/lock\\n' > /srv/smb.conf && " +
      Sandbox::peer("net") + " -s /srv/smb.conf " + arguments + " 2>&1");
}

TEST(SecretsDatabase, RecordsReadBackWithAnIndependentReader) {
  SecretsHost host(false);
  Sandbox& sandbox = host.sandbox;
  const RunResult r = writeSecrets(sandbox);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "Looking up Domain SID...\n")) << r.err;
  EXPECT_TRUE(containsText(r.err, std::string("Created ") + SECRETS + " with the secrets records.\n")) << r.err;
  EXPECT_EQ(sandbox.statOf(SECRETS).st_mode & 07777, 0600U);
  EXPECT_FALSE(sandbox.exists(BACKUP));  // there was nothing to back up
  EXPECT_FALSE(sandbox.exists(std::string(SECRETS) + ".new"));

  const std::string records = dump(sandbox);
  // Types 18 and 17 are salted, 23 is not. The short host name is upper case already, so its
  // two account keys coincide: five distinct keys per type.
  EXPECT_EQ(occurrences(records, "/enctype=18\""), 5U) << records;
  EXPECT_EQ(occurrences(records, "/enctype=17\""), 5U) << records;
  EXPECT_TRUE(containsText(records, "\"SECRETS/SALTING_PRINCIPAL/cifs/filesrv.example.com@EXAMPLE.COM/enctype=17\""))
      << records;
  EXPECT_EQ(occurrences(records, "/enctype=23"), 0U) << records;
  const std::string value = "data(37) = \"host/filesrv.example.com@EXAMPLE.COM\\00\"";
  EXPECT_EQ(occurrences(records, value), 10U) << records;
  EXPECT_TRUE(containsText(records, "key(61) = \"SECRETS/SALTING_PRINCIPAL/cifs/FILESRV@EXAMPLE.COM/enctype=18\""))
      << records;

  // Samba's own layout, checked byte by byte: S-1-5-21-1004336348-1177238915-682003330.
  const RunResult domainSid = sandbox.run({"/usr/bin/tdbdump", "-k", "SECRETS/SID/EXAMPLE", SECRETS});
  EXPECT_EQ(domainSid.out,
            "\\01\\04\\00\\00\\00\\00\\00\\05\\15\\00\\00\\00\\DC\\F4\\DC;\\83=+F\\82\\8B\\A6("
            "\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\"
            "00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00")
      << domainSid.out;
  EXPECT_TRUE(containsText(records, "key(19) = \"SECRETS/SID/FILESRV\"\ndata(68) = \"\\01\\05\\00")) << records;

  // Samba itself finds both SIDs under the upper-case names.
  const RunResult domain = sambaNet(sandbox, "getdomainsid");
  EXPECT_TRUE(containsText(domain.out, "SID for domain EXAMPLE is: S-1-5-21-1004336348-1177238915-682003330\n"))
      << domain.out;
  const RunResult local = sambaNet(sandbox, "getlocalsid FILESRV");
  EXPECT_TRUE(containsText(local.out, "SID for domain FILESRV is: S-1-5-21-1004336348-1177238915-682003330-1105\n"))
      << local.out;
}

// smb.conf's private dir, set in an included file, says where Samba reads its secrets: the records
// go there, and the merged smb.conf keeps saying so, so Samba's net finds them through it.
TEST(SecretsDatabase, TheRecordsGoWhereSmbConfPutsSambasPrivateDirectory) {
  SecretsHost host(false);
  Sandbox& sandbox = host.sandbox;
  const std::string privateDir = "/var/lib/samba3-private";
  sandbox.writeFile("/etc/samba3-locations.conf", "[global]\n  private directory = " + privateDir + "\n");
  sandbox.writeFile(SMB_CONF,
                    "[global]\n  workgroup = example\n  include = /etc/samba3-locations.conf\n"
                    "[data]\n  path = /srv\n");
  const RunResult r = runTessary(sandbox, {"-c"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(sandbox.exists(SECRETS));
  EXPECT_TRUE(sandbox.exists(privateDir + "/secrets.tdb"));
  const std::string merged = sandbox.readFile(SMB_CONF).value_or("");
  EXPECT_TRUE(containsText(merged, "    private dir = " + privateDir + "\n")) << merged;
  EXPECT_TRUE(containsText(merged, "[data]\n  path = /srv\n")) << merged;
  const RunResult domain = sandbox.shell(Sandbox::peer("net") + " -s " + SMB_CONF + " getdomainsid 2>&1");
  EXPECT_TRUE(containsText(domain.out, "SID for domain EXAMPLE is: S-1-5-21-1004336348-1177238915-682003330\n"))
      << domain.out;
}

TEST(SecretsDatabase, AnExistingDatabaseIsBackedUpOnceAndKeepsTheRecordsOfOthers) {
  SecretsHost host(true);
  Sandbox& sandbox = host.sandbox;
  ASSERT_EQ(sandbox.run({"/bin/chmod", "0640", SECRETS}).exitCode, 0);
  const std::string earlier = *sandbox.readFile(SECRETS);

  const RunResult first = writeSecrets(sandbox);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(sandbox.readFile(BACKUP) == earlier);
  EXPECT_EQ(modeOf(sandbox, BACKUP), 0640U);
  EXPECT_EQ(modeOf(sandbox, SECRETS), 0640U);
  EXPECT_EQ(occurrences(dump(sandbox), "key("), 14U);  // 12 of the run, 2 of others
  EXPECT_EQ(sandbox.run({"/usr/bin/tdbdump", "-k", "SECRETS/MACHINE_PASSWORD/EXAMPLE", SECRETS}).out,
            "earlier machine password\\00");
  EXPECT_TRUE(containsText(sambaNet(sandbox, "getdomainsid").out,
                           "SID for domain EXAMPLE is: S-1-5-21-1004336348-1177238915-682003330\n"));
  EXPECT_TRUE(
      containsText(sambaNet(sandbox, "getlocalsid OTHERDOM").out, "SID for domain OTHERDOM is: S-1-5-21-1-2-3\n"));

  // A second run that has to write again leaves the first backup as it is.
  sandbox.writeFile(SECRETS, tdbImage({earlierRecords()[2]}), 0600);
  const RunResult second = writeSecrets(sandbox);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(sandbox.readFile(BACKUP) == earlier);
  EXPECT_EQ(occurrences(dump(sandbox), "key("), 12U);

  // A run with nothing to change leaves the file alone.
  const std::string complete = *sandbox.readFile(SECRETS);
  const RunResult third = writeSecrets(sandbox);
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_TRUE(containsText(third.err, std::string("The secrets records in ") + SECRETS + " are up to date.\n"))
      << third.err;
  EXPECT_TRUE(sandbox.readFile(SECRETS) == complete);
  EXPECT_TRUE(sandbox.readFile(BACKUP) == earlier);
}

TEST(SecretsDatabase, AFileThatIsNotADatabaseIsRefusedAndLeftAsItIs) {
  const std::string& good = earlierImage();
  const struct {
    const char* what;
    std::string content;
    std::string reason;
  } cases[] = {
      {"damaged header", "TDB fil!" + good.substr(8),
       "not a tdb database (its header is damaged, or it is another kind of file)"},
      {"another kind of file", "[global]\n  workgroup = EXAMPLE\n",
       "not a tdb database (its header is damaged, or it is another kind of file)"},
      {"empty file", "", "an empty file, not a tdb database"},
      // The version field follows the 32 bytes of the magic text.
      {"unknown version", good.substr(0, 32) + "\x01\x02\x03\x04" + good.substr(36),
       "libtdb cannot use its header (damaged, or from an incompatible tdb version)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecretsHost host(false);
    Sandbox& sandbox = host.sandbox;
    sandbox.writeFile(SECRETS, c.content, 0600);
    const RunResult r = writeSecrets(sandbox);
    EXPECT_EQ(r.exitCode, 40) << r.err;
    EXPECT_TRUE(containsText(r.err, std::string("Failed to open file ") + SECRETS +
                                        " to write sid (ltdbcode=5): " + c.reason + "; the file is left as it is\n"))
        << r.err;
    EXPECT_TRUE(sandbox.readFile(SECRETS) == c.content);
    EXPECT_FALSE(sandbox.exists(BACKUP));
    EXPECT_FALSE(sandbox.exists(std::string(SECRETS) + ".new"));
  }
}

// How many requests a complete secrets step makes before it asks for the domain SID.
long requestsBeforeSidFetch() {
  SecretsHost host(false);
  host.agent.stop();
  host.agent.start("", {"--exit-after", "1000000"});
  if (writeSecrets(host.sandbox).exitCode != 0) throw std::runtime_error("the complete secrets step failed");
  long before = 0;
  for (const std::string& line : lines(host.agent.output())) {
    if (!containsText(line, ": request ")) continue;
    if (containsText(line, ": ldapFetch")) return before;
    ++before;
  }
  throw std::runtime_error("the secrets step never asked for the domain SID");
}

// A small file system over the private directory holding what is there, full but for `pages`
// pages of 4 KiB; the backup, when there is one, is made beforehand.
std::string fullPrivateDirectory(int pages) {
  const std::string d = PRIVATE_DIR;
  return "cp -a " + d + " /run/private-copy && mount -t tmpfs -o size=1m,mode=700 tmpfs " + d + " && cp -a " +
         "/run/private-copy/. " + d + "/ && dd if=/dev/zero of=" + d + "/.spare bs=4k count=" + std::to_string(pages) +
         " 2>/dev/null && (dd if=/dev/zero of=" + d + "/.filler bs=4k 2>/dev/null; true) && rm " + d + "/.spare";
}

TEST(SecretsDatabase, ARunThatFailsWritesNothing) {
  const long beforeSidFetch = requestsBeforeSidFetch();
  const std::string nothingWritten = std::string(". Nothing was written to ") + SECRETS + ".\n";
  const struct {
    const char* what;
    bool withDatabase;
    std::vector<std::string> agentArguments;  // the agent is restarted with these unless empty
    std::string lay;                          // shell commands that lay the fault
    std::string environment;                  // of the run
    int exitCode;
    std::vector<std::string> messages;  // on standard error
  } cases[] = {
      {"agent lost at the SID fetch",
       false,
       {"--exit-after", std::to_string(beforeSidFetch)},
       "",
       "",
       171,
       {"Unable to get Domain SID (reason: The agent closed the connection in the middle of a reply)\n"}},
      {"agent lost at the SID fetch",
       true,
       {"--exit-after", std::to_string(beforeSidFetch)},
       "",
       "",
       171,
       {"Unable to get Domain SID (reason: The agent closed the connection in the middle of a reply)\n"}},
      {"no salting principal stored",
       true,
       {},
       "",
       preloading(TESSARY_TDB_STORE_FAULT, "TDB_STORE_FAIL_PREFIX=SECRETS/SALTING_PRINCIPAL/cifs/"),
       170,
       {"Write principal salt failed (ltdbcode=",
        "): key=SECRETS/SALTING_PRINCIPAL/cifs/FILESRV@EXAMPLE.COM/enctype=18 "
        "data=host/filesrv.example.com@EXAMPLE.COM" +
            nothingWritten}},
      {"the domain SID not stored after the principals",
       false,
       {},
       "",
       preloading(TESSARY_TDB_STORE_FAULT, "TDB_STORE_FAIL_PREFIX=SECRETS/SID/EXAMPLE"),
       170,
       {"Write sid failed (ltdbcode=",
        "): key=SECRETS/SID/EXAMPLE data=S-1-5-21-1004336348-1177238915-682003330" + nothingWritten}},
      {"the domain SID not stored after the principals",
       true,
       {},
       "",
       preloading(TESSARY_TDB_STORE_FAULT, "TDB_STORE_FAIL_PREFIX=SECRETS/SID/EXAMPLE"),
       170,
       {"Write sid failed (ltdbcode=",
        "): key=SECRETS/SID/EXAMPLE data=S-1-5-21-1004336348-1177238915-682003330" + nothingWritten}},
      // Room for an empty new database, not for its records.
      {"full disk",
       false,
       {},
       fullPrivateDirectory(1),
       "",
       170,
       {"Writing the secrets records failed (ltdbcode=", nothingWritten}},
      {"full disk",
       true,
       {},
       "cp -p " + std::string(SECRETS) + " " + BACKUP + " && " + fullPrivateDirectory(0),
       "",
       170,
       {"Writing the secrets records failed (ltdbcode=", nothingWritten}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.withDatabase ? ", earlier database" : ", no database"));
    SecretsHost host(c.withDatabase);
    Sandbox& sandbox = host.sandbox;
    if (!c.agentArguments.empty()) {
      host.agent.stop();
      host.agent.start("", c.agentArguments);
    }
    if (!c.lay.empty()) {
      ASSERT_EQ(sandbox.shell(c.lay).exitCode, 0);
    }
    const std::string before = recordsNow(sandbox);
    const std::string database = describePath(sandbox, SECRETS);
    const std::string backup = describePath(sandbox, BACKUP);

    const RunResult r = writeSecrets(sandbox, c.environment);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const std::string& message : c.messages) EXPECT_TRUE(containsText(r.err, message)) << message << r.err;
    EXPECT_EQ(recordsNow(sandbox), before);
    // A backup made before the write that failed holds the database as it was.
    const std::string backupNow = describePath(sandbox, BACKUP);
    EXPECT_TRUE(backupNow == backup || (backup == "absent" && backupNow == database)) << backupNow;
    EXPECT_FALSE(sandbox.exists(std::string(SECRETS) + ".new"));
  }
}

// Entries of the private directory that a killed run may leave: the temporary files of the
// new database and of the backup.
bool isLeftover(const std::string& name) {
  return name == "secrets.tdb.new" || name.rfind("secrets.tdb.pre_tessary.tmp-", 0) == 0;
}

TEST(SecretsDatabase, ARunKilledAtAnyPointLeavesTheDatabaseAsBeforeOrComplete) {
  const std::string trace = "/run/kill-trace";
  for (const bool withDatabase : {false, true}) {
    SCOPED_TRACE(withDatabase ? "earlier database" : "no database");
    SecretsHost host(withDatabase);
    Sandbox& sandbox = host.sandbox;
    const std::string reset = "rm -rf " + PRIVATE_DIR + "/* " + trace;
    auto layBefore = [&] {
      ASSERT_EQ(sandbox.shell(reset).exitCode, 0);
      if (withDatabase) sandbox.writeFile(SECRETS, earlierImage(), 0600);
    };
    const std::string before = recordsNow(sandbox);
    const RunResult complete = writeSecrets(sandbox, preloading(TESSARY_KILL_AT, "KILL_TRACE=" + trace));
    ASSERT_EQ(complete.exitCode, 0) << complete.err;
    const std::string after = recordsNow(sandbox);
    const long calls = static_cast<long>(lines(sandbox.readFile(trace).value_or("")).size());
    ASSERT_GT(calls, 5) << "too few calls that change files were seen; is the preload working?";

    std::set<std::string> seen;  // the states kills left
    for (long k = 1; k <= calls; ++k) {
      SCOPED_TRACE("killed after call " + std::to_string(k) + " of " + std::to_string(calls));
      layBefore();
      const RunResult killed =
          writeSecrets(sandbox, preloading(TESSARY_KILL_AT, "KILL_AT=" + std::to_string(k) + " KILL_TRACE=" + trace));
      ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
      const std::string now = recordsNow(sandbox);
      EXPECT_TRUE(now == before || now == after) << now;
      seen.insert(now == before ? "before" : now == after ? "complete" : "other");
      if (sandbox.exists(BACKUP)) {
        EXPECT_TRUE(sandbox.readFile(BACKUP) == earlierImage());
      }
      for (const std::string& name : lines(sandbox.shell("ls -A " + PRIVATE_DIR).out)) {
        EXPECT_TRUE(name == "secrets.tdb" || name == "secrets.tdb.pre_tessary" || isLeftover(name)) << name;
      }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"before", "complete"}));

    // The next run completes what the killed one began.
    const RunResult again = writeSecrets(sandbox);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(recordsNow(sandbox), after);
  }
}

TEST(SecretsDatabase, FailuresBeforeAnyWriteKeepTheirCodes) {
  SecretsHost host(false);
  Sandbox& sandbox = host.sandbox;

  // The database cannot be opened.
  ASSERT_EQ(sandbox.shell(std::string("mkdir ") + SECRETS).exitCode, 0);
  const RunResult cannotOpen = writeSecrets(sandbox);
  EXPECT_EQ(cannotOpen.exitCode, 40);
  EXPECT_TRUE(
      containsText(cannotOpen.err, std::string("Failed to open file ") + SECRETS +
                                       " to write sid (ltdbcode=21): Is a directory; the file is left as it is\n"))
      << cannotOpen.err;

  // No salt setting: nothing is written at all.
  ASSERT_EQ(sandbox.shell(std::string("rmdir ") + SECRETS).exitCode, 0);
  sandbox.writeFile("/var/quorix/join.json",
                    R"({"domain": "example.com", "host": "filesrv", "ntlm.domain": "EXAMPLE"})");
  const RunResult noSalt = writeSecrets(sandbox);
  EXPECT_EQ(noSalt.exitCode, 173);
  EXPECT_TRUE(containsText(noSalt.err,
                           "Cannot read DES Salt setting (reason: The agent's join state has no setting "
                           "des.salt).\n"))
      << noSalt.err;
  EXPECT_FALSE(sandbox.exists(SECRETS));
}

// A secrets database that libtdb cannot open is found before the first change of a configure
// run (and by its preview): the run stops there, every file as it was, the agent never asked to
// change the password, whose store would meet the damaged file first.
TEST(SecretsDatabase, ADamagedDatabaseStopsAConfigureRunBeforeItsFirstChange) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  sandbox.writeFile(SECRETS, std::string(64, '\0') + earlierImage().substr(64), 0600);
  const std::vector<std::string> files = {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", SMB_CONF, SECRETS};
  std::vector<std::optional<std::string>> before;
  for (const std::string& file : files) before.push_back(sandbox.readFile(file));
  ASSERT_FALSE(sandbox.exists("/var/quorix/machine-password.log"));

  for (const char* option : {"--check", "-c"}) {
    SCOPED_TRACE(option);
    const RunResult r = runTessary(sandbox, {option});
    EXPECT_EQ(r.exitCode, 40) << r.err;
    EXPECT_TRUE(containsText(r.err, std::string("Failed to open file ") + SECRETS +
                                        " to write sid (ltdbcode=5): not a tdb database (its header is damaged, or "
                                        "it is another kind of file); the file is left as it is\n"))
        << r.err;
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(sandbox.readFile(files[i]) == before[i]) << files[i];
    EXPECT_FALSE(sandbox.exists("/var/lib/tessary/journal"));
    EXPECT_FALSE(sandbox.exists("/var/quorix/machine-password.log"));
  }
}

// A database of the records as a writer leaves it killed in the middle of committing `pending`:
// libtdb's note to roll the commit back is in the file, which only a writer can open then.
std::string imageWithUnfinishedCommit(const std::vector<TdbRecord>& records, const TdbRecord& pending) {
  const ScratchDir dir;
  const std::string path = dir / "image.tdb";
  std::ofstream(path, std::ios::binary) << tdbImage(records);
  TDB_CONTEXT* db = ::tdb_open(path.c_str(), 0, TDB_DEFAULT, O_RDWR, 0600);
  if (db == nullptr) throw std::runtime_error("cannot open " + path);
  TDB_DATA key{reinterpret_cast<unsigned char*>(const_cast<char*>(pending.first.data())), pending.first.size()};
  TDB_DATA value{reinterpret_cast<unsigned char*>(const_cast<char*>(pending.second.data())), pending.second.size()};
  const bool prepared = ::tdb_transaction_start(db) == 0 && ::tdb_store(db, key, value, TDB_REPLACE) == 0 &&
                        ::tdb_transaction_prepare_commit(db) == 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream image;
  image << in.rdbuf();
  ::tdb_close(db);
  if (!prepared) throw std::runtime_error("cannot prepare a commit in " + path);
  return image.str();
}

// The check before the first change does not refuse a database that a killed writer left in
// the middle of a commit: the run's own open rolls the commit back, as Samba's would.
TEST(SecretsDatabase, AnUnfinishedCommitIsRolledBackAndTheRecordsWritten) {
  SecretsHost host(false);
  Sandbox& sandbox = host.sandbox;
  sandbox.writeFile(SECRETS, imageWithUnfinishedCommit(earlierRecords(), {"SECRETS/SID/OTHERDOM", sidRecord(7, 7, 7)}),
                    0600);
  ASSERT_NE(sandbox.run({"/usr/bin/tdbdump", SECRETS}).exitCode, 0);  // a reader refuses it
  const RunResult r = writeSecrets(sandbox);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(occurrences(dump(sandbox), "key("), 14U);  // 12 of the run, 2 of others
  EXPECT_TRUE(
      containsText(sambaNet(sandbox, "getlocalsid OTHERDOM").out, "SID for domain OTHERDOM is: S-1-5-21-1-2-3\n"));
}

// Every file below dir whose content holds needle, except the one given.
void findIn(const std::string& dir, const std::string& needle, const std::string& except,
            std::vector<std::string>& found) {
  static thread_local struct {
    const std::string* needle;
    const std::string* except;
    std::vector<std::string>* found;
  } search;
  search = {&needle, &except, &found};
  ::nftw(
      dir.c_str(),
      [](const char* path, const struct stat* st, int type, FTW*) {
        if (type != FTW_F || !S_ISREG(st->st_mode) || *search.except == path) return 0;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str().find(*search.needle) != std::string::npos) search.found->push_back(path);
        return 0;
      },
      32, FTW_PHYS);
}

TEST(MachinePassword, SetByTheAgentAndNeverWrittenAnywhere) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  agent.stop();
  agent.start("", {"--capture-password", "/run/captured-password"});
  ASSERT_EQ(sandbox.shell("rm -rf /opt/zenthra/samba/private").exitCode, 0);

  const RunResult r = runTessary(sandbox, {"-V", "-p"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err,
                           "Synchronized Quorix and Samba machine account password\n"
                           "Tessary Exit Code=0 (Success).\n"))
      << r.err;
  EXPECT_EQ(sandbox.statOf("/opt/zenthra/samba/private").st_mode & 07777, 0755U);
  const std::optional<std::string> password = sandbox.readFile("/run/captured-password");
  ASSERT_TRUE(password.has_value());
  ASSERT_EQ(password->size(), 64U);
  EXPECT_TRUE(containsText(*sandbox.readFile("/var/quorix/machine-password.log"), "machine password set (length 64)"));

  EXPECT_FALSE(containsText(r.out + r.err, *password));
  for (const std::string& record : sandbox.syslogRecords()) EXPECT_FALSE(containsText(record, *password)) << record;
  // The agent stores it for Samba, in Samba's secrets database, and nowhere else.
  std::vector<std::string> found;
  findIn(sandbox.tempDir() + "/up", *password, sandbox.tempDir() + "/up/run/captured-password", found);
  EXPECT_EQ(found, std::vector<std::string>{sandbox.tempDir() + "/up" + SECRETS});
  EXPECT_EQ(sandbox.run({"/usr/bin/tdbdump", "-k", "SECRETS/MACHINE_PASSWORD/EXAMPLE", SECRETS}).out,
            *password + "\\00");
  EXPECT_EQ(sandbox.statOf(SECRETS).st_mode & 07777, 0600U);
}

// With -e the administrator's smb.conf stays as written, and the agent reads its private dir as
// Samba does: quoted, with %L, in an included file. The password and tessary's records land in
// the one database that Samba 4's net finds through a configuration naming that directory (Samba
// 4 takes a private dir literally, so that configuration names what the setting means to 3.0).
TEST(MachinePassword, StoredWhereSambaReadsAQuotedSubstitutedOrIncludedPrivateDir) {
  const struct {
    const char* what;
    std::string global;    // the private dir lines of smb.conf's [global]
    std::string included;  // /etc/samba3-locations.conf, when not empty
    std::string privateDir;
  } cases[] = {
      {"quoted", "  private dir = \"/srv/samba3 private\"\n", "", "/srv/samba3 private"},
      {"%L", "  private dir = /srv/samba3/%L/private\n", "", "/srv/samba3/FILESRV/private"},
      {"included", "  include = /etc/samba3-locations.conf\n", "[global]\n  private directory = \"/srv/%L inc\"\n",
       "/srv/FILESRV inc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecretsHost host(false);
    Sandbox& sandbox = host.sandbox;
    if (!c.included.empty()) sandbox.writeFile("/etc/samba3-locations.conf", c.included);
    const std::string smbConf = "[global]\n  workgroup = EXAMPLE\n  realm = EXAMPLE.COM\n  netbios name = filesrv\n" +
                                c.global + "[data]\n  path = /srv\n";
    sandbox.writeFile(SMB_CONF, smbConf);

    const RunResult r = runTessary(sandbox, {"-c", "-e"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(sandbox.readFile(SMB_CONF) == smbConf);
    EXPECT_FALSE(sandbox.exists(SECRETS));

    // Samba 4's configuration for that directory, and the database it names.
    sandbox.writeFile("/srv/samba4.conf",
                      "[global]\n  workgroup = EXAMPLE\n  netbios name = FILESRV\n  private dir = " + c.privateDir +
                          "\n  lock directory = /srv/lock\n  state directory = /srv/lock\n");
    sandbox.makeDir("/srv/lock");
    const RunResult named =
        sandbox.run({Sandbox::peer("testparm"), "-s", "--parameter-name=private dir", "/srv/samba4.conf"});
    const std::vector<std::string> namedDir = lines(named.out);
    ASSERT_EQ(namedDir, std::vector<std::string>{c.privateDir}) << named.err;
    const std::string secrets = namedDir[0] + "/secrets.tdb";
    const RunResult domain = sandbox.run({Sandbox::peer("net"), "-s", "/srv/samba4.conf", "getdomainsid"});
    EXPECT_TRUE(containsText(domain.out, "SID for domain EXAMPLE is: S-1-5-21-1004336348-1177238915-682003330\n"))
        << domain.out << domain.err;
    const RunResult password = sandbox.run({"/usr/bin/tdbdump", "-k", "SECRETS/MACHINE_PASSWORD/EXAMPLE", secrets});
    EXPECT_EQ(password.exitCode, 0) << password.err;
    // 64 characters and the zero byte Samba keeps after them.
    EXPECT_EQ(password.out.size(), 64U + 3U) << password.out;
    EXPECT_EQ(password.out.substr(password.out.size() - 3), "\\00") << password.out;
    EXPECT_TRUE(
        containsText(*sandbox.readFile("/var/quorix/machine-password.log"), "machine password set (length 64)"));
  }
}

TEST(MachinePassword, WhileItIsInMemoryTheProcessCannotDumpCore) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  // What the process allowed when it sent a request: the first question of the run, before
  // there is a password, and the password itself.
  const struct {
    const char* request;
    std::string state;
  } cases[] = {
      {"getNtlmDomain", "dumpable=1 "},
      {"setMachinePassword", "dumpable=0 core=0/0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    sandbox.remove("/run/send-state");
    const RunResult r = sandbox.shell("ulimit -c unlimited; " +
                                      preloading(TESSARY_SEND_STATE, std::string("SEND_STATE_TEXT=") + c.request +
                                                                         " SEND_STATE_FILE=/run/send-state") +
                                      TESSARY_BINARY + " -p");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string state = sandbox.readFile("/run/send-state").value_or("(nothing sent)");
    EXPECT_EQ(state.rfind(c.state, 0), 0U) << state;
  }
}

TEST(MachinePassword, RefusalsAndNonRootCallers) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);

  const RunResult nonRoot = runTessary(sandbox, {"-V", "-p"}, 65534);
  EXPECT_EQ(nonRoot.exitCode, 9);
  EXPECT_FALSE(containsText(nonRoot.err, "Synchronized")) << nonRoot.err;
  EXPECT_FALSE(sandbox.exists("/var/quorix/machine-password.log"));

  agent.stop();
  agent.start("", {"--refuse", "setMachinePassword"});
  const RunResult refused = runTessary(sandbox, {"-V", "-p"});
  EXPECT_EQ(refused.exitCode, 160);
  EXPECT_TRUE(containsText(refused.err, "Synchronize machine password failed (rc=13)\n")) << refused.err;
  EXPECT_FALSE(containsText(refused.err, "Synchronized Quorix")) << refused.err;

  agent.stop();
  const RunResult down = runTessary(sandbox, {"-p"});
  EXPECT_EQ(down.exitCode, 13);
}

}  // namespace
