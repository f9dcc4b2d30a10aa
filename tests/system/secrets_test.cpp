// The secrets database records and the machine password, against the stand-in agent.
#include <ftw.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const char* const SECRETS = "/opt/zenthra/samba/private/secrets.tdb";
const char* const KRB5_CONF =
    "[libdefaults]\n  default_realm = EXAMPLE.COM\n  allow_weak_crypto = true\n"
    "  permitted_enctypes = aes256-cts-hmac-sha1-96 rc4-hmac aes128-cts-hmac-sha1-96\n";

RunResult writeSecrets(const Sandbox& sandbox) {
  return runOperationDriver(sandbox, {"init", "verbose=1", "genSecretsKeys"});
}

std::string dump(const Sandbox& sandbox) { return sandbox.run({"/usr/bin/tdbdump", SECRETS}).out; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SecretsDatabase, RecordsReadBackWithAnIndependentReader) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile("/etc/krb5.conf", KRB5_CONF);
  const RunResult r = writeSecrets(sandbox);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(containsText(r.err, "Looking up Domain SID...\n")) << r.err;
  EXPECT_EQ(sandbox.statOf(SECRETS).st_mode & 07777, 0600U);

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

  // Samba itself finds the domain SID under the upper-case name.
  sandbox.writeFile("/srv/smb.conf",
                    "[global]\n  private dir = /opt/zenthra/samba/private\n"
                    "  lock directory = /srv/lock\n  state directory = /srv/lock\n");
  const RunResult net =
      sandbox.shell("mkdir -p /srv/lock && " + Sandbox::peer("net") + " -s /srv/smb.conf getdomainsid 2>&1");
  EXPECT_TRUE(containsText(net.out, "S-1-5-21-1004336348-1177238915-682003330")) << net.out;
}

TEST(SecretsDatabase, ExistingDatabaseKeepsItsRecordsAndMode) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile("/etc/krb5.conf", KRB5_CONF);
  ASSERT_EQ(writeSecrets(sandbox).exitCode, 0);
  ASSERT_EQ(sandbox.run({"/bin/chmod", "0640", SECRETS}).exitCode, 0);
  ASSERT_EQ(writeSecrets(sandbox).exitCode, 0);
  EXPECT_EQ(sandbox.statOf(SECRETS).st_mode & 07777, 0640U);
  EXPECT_EQ(occurrences(dump(sandbox), "key("), 12U);
}

TEST(SecretsDatabase, FailuresKeepTheirCodesAndWhatWasWritten) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile("/etc/krb5.conf", KRB5_CONF);

  // The agent cannot give the domain SID: the principals written so far stay.
  agent.stop();
  agent.start("", {"--refuse", "ldapFetch"});
  const RunResult noDomainSid = writeSecrets(sandbox);
  EXPECT_EQ(noDomainSid.exitCode, 171);
  EXPECT_TRUE(containsText(noDomainSid.err, "Unable to get Domain SID (reason: ldapFetch refused")) << noDomainSid.err;
  EXPECT_EQ(occurrences(dump(sandbox), "SECRETS/SALTING_PRINCIPAL/"), 10U);
  EXPECT_EQ(occurrences(dump(sandbox), "SECRETS/SID/"), 0U);

  // The database cannot be opened.
  ASSERT_EQ(sandbox.shell(std::string("rm -f ") + SECRETS + " && mkdir " + SECRETS).exitCode, 0);
  const RunResult cannotOpen = writeSecrets(sandbox);
  EXPECT_EQ(cannotOpen.exitCode, 40);
  EXPECT_TRUE(containsText(cannotOpen.err, std::string("Failed to open file ") + SECRETS + " to write sid (ltdbcode="))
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
  std::vector<std::string> found;
  findIn(sandbox.tempDir() + "/up", *password, sandbox.tempDir() + "/up/run/captured-password", found);
  EXPECT_TRUE(found.empty()) << found.front();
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

namespace {

// Runs the secrets step with writes of keys that begin with prefix made to fail.
RunResult writeSecretsFailing(const Sandbox& sandbox, const std::string& prefix) {
  return sandbox.shell(std::string("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ") +
                       "LD_PRELOAD=" + TESSARY_TDB_STORE_FAULT + " TDB_STORE_FAIL_PREFIX='" + prefix + "' " +
                       TESSARY_OPERATION_DRIVER + " init verbose=1 genSecretsKeys");
}

TEST(SecretsDatabase, FailedWritesOfPrincipalsAndSids) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  sandbox.writeFile("/etc/krb5.conf", KRB5_CONF);

  // A salting principal that cannot be written is reported; the SID records still follow.
  const RunResult principal = writeSecretsFailing(sandbox, "SECRETS/SALTING_PRINCIPAL/cifs/");
  EXPECT_EQ(principal.exitCode, 0) << principal.err;
  // The code is whatever libtdb reports for the failed write.
  EXPECT_TRUE(containsText(principal.err, "Write principal salt failed (ltdbcode=")) << principal.err;
  EXPECT_TRUE(containsText(principal.err,
                           "): key=SECRETS/SALTING_PRINCIPAL/cifs/FILESRV@EXAMPLE.COM/enctype=18 "
                           "data=host/filesrv.example.com@EXAMPLE.COM\n"))
      << principal.err;
  const std::string records = dump(sandbox);
  EXPECT_EQ(occurrences(records, "SECRETS/SALTING_PRINCIPAL/cifs/"), 0U) << records;
  EXPECT_EQ(occurrences(records, "SECRETS/SALTING_PRINCIPAL/host/"), 4U) << records;
  EXPECT_EQ(occurrences(records, "SECRETS/SID/"), 2U) << records;

  // A SID record that cannot be written ends the step with its code.
  const RunResult sid = writeSecretsFailing(sandbox, "SECRETS/SID/EXAMPLE");
  EXPECT_EQ(sid.exitCode, 170) << sid.err;
  EXPECT_TRUE(containsText(sid.err, "Write sid failed (ltdbcode=")) << sid.err;
  EXPECT_TRUE(containsText(sid.err, "): key=SECRETS/SID/EXAMPLE data=S-1-5-21-1004336348-1177238915-682003330\n"))
      << sid.err;
}

}  // namespace
