// What comes from outside a root run: names the agent relays from the directory, the descriptors
// and environment of the caller, a console that goes away; and a way back that none of them, nor
// the agent's libraries or smb.conf, can close.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

const char* const SMB_CONF = "/opt/zenthra/samba/lib/smb.conf";
const char* const SECRETS = "/opt/zenthra/samba/private/secrets.tdb";

// The files a configure run changes on the winbind host, and what is at each.
std::map<std::string, std::string> hostState(const Sandbox& sandbox) {
  std::map<std::string, std::string> state;
  for (const char* path : {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/etc/quorix/quorix.conf", SMB_CONF,
                           "/usr/sbin/smbd", "/usr/bin/net", "/var/quorix/samba/passwd", "/var/quorix/samba/group"})
    state[path] = describePath(sandbox, path);
  // Every run's new machine password makes the database's bytes new: its records are compared.
  state[SECRETS] = describeSecrets(sandbox, SECRETS);
  return state;
}

// A JSON string literal of text, every byte below 0x20 escaped.
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The sample host's join state with one setting replaced.
std::string joinStateWith(const std::string& key, const std::string& value) {
  std::map<std::string, std::string> state = {{"domain", "example.com"},
                                              {"host", "filesrv.example.com"},
                                              {"ntlm.domain", "EXAMPLE"},
                                              {"des.salt", "EXAMPLE.COMhostfilesrv.example.com"}};
  state[key] = value;
  std::string text = "{";
  for (const auto& [name, setting] : state)
    text += (text.size() > 1 ? ", " : "") + jsonText(name) + ": " + jsonText(setting);
  return text + "}\n";
}

// Every setting of the join state that reaches smb.conf, a secrets.tdb key or record, or a
// message, with each kind of value that could break out of where it goes. The run ends before
// anything changes, naming the setting and showing the value made printable, with the code of
// the step that would have written it.
TEST(AgentValues, ValuesThatCouldBreakOutOfTheirPlaceAreRefusedBeforeAnyChange) {
  struct Field {
    const char* key;
    const char* named;   // as the message names it; the values are in upper case, as the domain is shown
    std::string prefix;  // what makes the rest of the value a plausible one
    int exitCode;
  };
  const Field fields[] = {
      {"domain", "The agent's setting domain", "EXAMPLE.COM", 166},
      {"ntlm.domain", "The agent's NTLM domain name", "EXAMPLE", 166},
      {"host", "The agent's setting host", "filesrv.example.com", 170},
      {"des.salt", "The agent's setting des.salt", "EXAMPLE.COMhostfilesrv", 173},
  };
  const struct {
    const char* what;
    std::string tail;
    std::string shown;  // the tail as the message shows it
  } values[] = {
      {"a line end and a share", "\n[EVIL]\nPATH = /\nGUEST OK = YES", "\\n[EVIL]\\nPATH = /\\nGUEST OK = YES"},
      {"a zero byte", std::string("\0X", 2), "\\x00X"},
      {"a section start", "[EVIL]", "[EVIL]"},
      {"a substitution", "%U", "%U"},
      {"300 characters", std::string(300, 'A'), std::string(300, 'A')},
  };
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const std::map<std::string, std::string> before = hostState(sandbox);
  for (const Field& field : fields) {
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(field.key) + " with " + value.what);
      sandbox.writeFile("/var/quorix/join.json", joinStateWith(field.key, field.prefix + value.tail));
      const RunResult r = runTessary(sandbox, {"-V", "-c"});
      EXPECT_EQ(r.exitCode, field.exitCode) << r.err;
      const std::string message = std::string(field.named) + " \"" + field.prefix + value.shown;
      EXPECT_TRUE(containsText(r.err, message)) << r.err;
      EXPECT_FALSE(containsText(r.err, "\n[EVIL]")) << r.err;
      EXPECT_EQ(hostState(sandbox), before);
    }
  }
  // Nothing the run logged holds a line end or a zero byte of its own.
  for (const std::string& record : sandbox.syslogRecords())
    EXPECT_EQ(record.find_first_of(std::string("\n\0", 2)), std::string::npos) << record;
}

// A workgroup of only dots would become the "%D" of every home directory: the NetBIOS check
// refuses it, and each operation that writes the agent's names ends before any change.
TEST(AgentValues, AnNtlmDomainOfOnlyDotsIsRefusedByTheOperationsThatWriteIt) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const std::map<std::string, std::string> before = hostState(sandbox);
  sandbox.writeFile("/var/quorix/join.json", joinStateWith("ntlm.domain", ".."));
  for (const char* operation : {"-c", "--check", "-p", "-E"}) {
    SCOPED_TRACE(operation);
    const RunResult r = runTessary(sandbox, {"-V", operation});
    EXPECT_EQ(r.exitCode, 166) << r.err;
    EXPECT_TRUE(containsText(r.err,
                             "The agent's NTLM domain name \"..\" cannot be used: it is only dots, which a path "
                             "reads as a directory\n"))
        << r.err;
    EXPECT_EQ(hostState(sandbox), before);
  }
}

// The interop report is how an administrator sees what the agent gives: a name that no
// operation could write is shown made printable, with a warning, and the report ends as it
// does. -s and -o use none of the names; the operations that write them refuse it.
TEST(AgentValues, TheInteropReportShowsAnUnusableValueWithAWarning) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  auto reportLine = [](const std::string& label, const std::string& value) {
    return "\n" + label + std::string(label.size() < 29 ? 29 - label.size() : 1, ' ') + "= " + value + "\n";
  };
  const struct {
    const char* key;
    std::string value;
    std::string line;     // of the report
    std::string refusal;  // as the warning and the refusal give it
  } cases[] = {
      {"ntlm.domain", "", reportLine("Quorix NTLM Domain", ""),
       "The agent's NTLM domain name \"\" cannot be used: it is empty"},
      {"ntlm.domain",
       "EX\x1B]0;owned\x07"
       "AMPLE",
       reportLine("Quorix NTLM Domain", "EX\\x1B]0;owned\\x07AMPLE"),
       "The agent's NTLM domain name \"EX\\x1B]0;owned\\x07AMPLE\" cannot be used: it holds a control character "
       "(byte 0x1B)"},
      {"domain", "example com", reportLine("Quorix Realm", "EXAMPLE COM"),
       "The agent's setting domain \"EXAMPLE COM\" cannot be used: it holds \" \", not a DNS name's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " \"" + c.value + "\"");
    sandbox.writeFile("/var/quorix/join.json", joinStateWith(c.key, c.value));
    const RunResult report = runTessary(sandbox, {"-i"});
    EXPECT_EQ(report.exitCode, 0) << report.err;
    EXPECT_TRUE(containsText("\n" + report.out, c.line)) << report.out;
    EXPECT_TRUE(containsText(report.out, reportLine("Samba and QRX share machine account", "yes"))) << report.out;
    EXPECT_EQ(report.err, "Warning: " + c.refusal + "; -c, --check, -p and -E refuse to run with it\n");
    EXPECT_EQ(report.out.find('\x1B'), std::string::npos);

    const RunResult json = runTessary(sandbox, {"-i", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_TRUE(
        containsText(json.out, jsonText("Warning: " + c.refusal + "; -c, --check, -p and -E refuse to run with it")))
        << json.out;

    // The sample host has its supported Samba and no other.
    for (const char* operation : {"-s", "-o"}) {
      const RunResult looking = runTessary(sandbox, {operation});
      EXPECT_EQ(looking.exitCode, 0) << operation << ": " << looking.err;
      EXPECT_FALSE(containsText(looking.err, "cannot be used")) << operation << ": " << looking.err;
    }
    const RunResult configure = runTessary(sandbox, {"-c"});
    EXPECT_EQ(configure.exitCode, 166) << configure.err;
    EXPECT_TRUE(containsText(configure.err, c.refusal + "\n")) << configure.err;
  }
}

// After a configure run, what -r undoes does not depend on anything the run set up or that may
// have broken since: the agent's libraries gone, smb.conf unreadable for Samba.
TEST(Restore, NeitherTheAgentsLibrariesNorABrokenSmbConfCloseTheWayBack) {
  const struct {
    const char* what;
    std::string breakIt;  // shell, after the configure run
  } cases[] = {
      {"libvelapi.so removed", "rm /usr/share/quorix/lib/libvelapi.so"},
      {"qrx.so removed", "rm /opt/zenthra/samba/lib/idmap/qrx.so"},
      {"the agent stopped and its libraries removed",
       "rm -r /usr/share/quorix/lib /opt/zenthra/samba/lib/idmap; rm /var/quorix/join.json"},
      {"a group-writable include in smb.conf",
       std::string("install -m 0664 /dev/null /srv/extra.conf && echo 'include = /srv/extra.conf' >> ") + SMB_CONF},
      {"smb.conf including itself", std::string("echo 'include = ") + SMB_CONF + "' >> " + SMB_CONF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareWinbindHost(sandbox, agent);
    const std::map<std::string, std::string> before = hostState(sandbox);
    const RunResult configured = runTessary(sandbox, {"-c"});
    ASSERT_EQ(configured.exitCode, 0) << configured.err;
    ASSERT_NE(hostState(sandbox), before);
    ASSERT_EQ(sandbox.shell(c.breakIt).exitCode, 0);
    if (containsText(c.what, "stopped")) agent.stop();

    const RunResult restored = runTessary(sandbox, {"-V", "-r"});
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    std::map<std::string, std::string> after = hostState(sandbox);
    // The export files and the secrets stay: they are new files, not changes of the host's.
    for (const char* made : {SECRETS, "/var/quorix/samba/passwd", "/var/quorix/samba/group"})
      after[made] = before.at(made);
    EXPECT_EQ(after, before);
  }
}

// Run with standard descriptors closed, the run's own files and sockets do not take their numbers:
// no console text reaches the agent (which would end the exchange) or the log socket (whose
// records all carry their header).
TEST(ClosedDescriptors, AClosedStandardDescriptorReceivesNothingMeantForIt) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const RunResult open = runTessary(sandbox, {"-V", "-c"});
  ASSERT_EQ(open.exitCode, 0) << open.err;
  const std::map<std::string, std::string> configured = hostState(sandbox);
  for (const char* closing : {"<&- >&- 2>&-", "2>&-", ">&- 2>&-", "<&-"}) {
    SCOPED_TRACE(closing);
    const std::size_t recordsBefore = sandbox.syslogRecords().size();
    const RunResult r =
        sandbox.shell(std::string(TESSARY_BINARY) + " -V -c " + closing + "; echo \"exit=$?\" >/srv/rc");
    EXPECT_EQ(sandbox.readFile("/srv/rc").value_or(""), "exit=0\n") << r.err;
    EXPECT_EQ(hostState(sandbox), configured);
    const std::vector<std::string> records = sandbox.syslogRecords();
    for (std::size_t i = recordsBefore; i < records.size(); ++i)
      EXPECT_EQ(records[i].compare(0, 1, "<"), 0) << "a record without a header: " << records[i];
  }
}

// A reader that stops reading ends what is written to it, not the run: the run finishes its
// changes and its exit line still reaches the log.
TEST(ClosedDescriptors, AReaderThatStopsReadingDoesNotStopTheRun) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  const RunResult r =
      sandbox.shell("( " + std::string(TESSARY_BINARY) + " -V -c 2>&1; echo \"exit=$?\" >/srv/rc ) | head -2");
  EXPECT_EQ(lines(r.out).size(), 2U) << r.out;
  EXPECT_EQ(sandbox.readFile("/srv/rc").value_or(""), "exit=0\n");
  EXPECT_TRUE(containsText(*sandbox.readFile("/etc/nsswitch.conf"), "\npasswd:         files \n"));
  bool exitLogged = false;
  for (const std::string& record : sandbox.syslogRecords())
    exitLogged = exitLogged || containsText(record, "Tessary Exit Code=0 (Success).");
  EXPECT_TRUE(exitLogged);
  EXPECT_EQ(sandbox.shell("ls /var/quorix/samba | grep -c tmp-").out, "0\n");
}

// What the caller asked for on standard output, lost on the way, is a failed run.
TEST(ClosedDescriptors, AReportThatCannotBeWrittenFailsTheRun) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  for (const char* arguments : {"-i --json", "-i", "-v", "-H"}) {
    SCOPED_TRACE(arguments);
    const RunResult full = sandbox.shell(std::string(TESSARY_BINARY) + " " + arguments + " >/dev/full");
    EXPECT_EQ(full.exitCode, 6) << full.err;
    EXPECT_TRUE(containsText(full.err, "Cannot write to standard output: ")) << full.err;
    const RunResult written = sandbox.shell(std::string(TESSARY_BINARY) + " " + arguments + " >/dev/null");
    EXPECT_EQ(written.exitCode, 0) << written.err;
  }
}

// Kerberos settings of the caller are not root's: the salting records follow the host's
// /etc/krb5.conf, and no trace is written where the caller asked.
TEST(CallerSettings, KerberosSettingsOfTheCallerChangeNothing) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  sandbox.writeFile("/srv/krb5.conf", "[libdefaults]\n  permitted_enctypes = aes128-cts-hmac-sha1-96\n");
  const RunResult r = sandbox.run({"/usr/bin/env", "KRB5_CONFIG=/srv/krb5.conf", "KRB5_TRACE=/srv/krb5.trace",
                                   "KRB5CCNAME=FILE:/srv/cc", TESSARY_BINARY, "-c"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string failure;
  const auto records = secretsRecords(sandbox, SECRETS, failure);
  ASSERT_TRUE(records) << failure;
  std::string all;
  for (const std::string& record : *records) all += record;
  // The host's krb5.conf permits aes256 (18) and aes128 (17); the caller's only aes128.
  EXPECT_TRUE(containsText(all, "/enctype=18")) << all;
  EXPECT_TRUE(containsText(all, "/enctype=17")) << all;
  EXPECT_FALSE(sandbox.exists("/srv/krb5.trace"));
  EXPECT_FALSE(sandbox.exists("/srv/cc"));
}

// An agent that takes the question and stops in the middle of its answer is named as such.
TEST(AgentValues, AnAgentThatStopsAnsweringIsNamedWithItsSocket) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareJoinedHost(sandbox, agent);
  agent.stop();
  agent.start("", {"--stall-after", "0"});
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = runTessary(sandbox, {"-i"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(r.exitCode, 13) << r.err;
  EXPECT_EQ(r.err,
            "The agent at /var/quorix/daemon stopped answering in the middle of a reply (nothing more of it for "
            "10 s)\n");
}

}  // namespace
