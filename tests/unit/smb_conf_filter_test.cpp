#include "setup/smbconf/smb_conf_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/run.h"
#include "setup/smbconf/line_tests.h"
#include "setup/smbconf/smb_conf_steps.h"
#include "support/smb_conf_reader.h"
#include "tests/generated_smb_conf.h"

namespace {

using namespace std::string_literals;

// The text with its invisible bytes spelled out, so a failing row shows what it was given.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

TEST(SmbConfFilter, MergedFileIsTheBlockTheKeptSectionsAndTheTestShare) {
  struct Case {
    const char* what;
    std::string existing;
    std::string kept;
  };
  const Case cases[] = {
      {"leading comments and settings before the first section are global: dropped",
       "# admin notes\nworkgroup = X\n[data]\n   path = /srv\n", "[data]\n   path = /srv\n"},
      {"a section before [global] is kept where it stands",
       "[printers]\n   path = /var/spool\n[global]\n   workgroup = OLD\n[data]\n   path = /srv\n",
       "[printers]\n   path = /var/spool\n[data]\n   path = /srv\n"},
      {"the whole [global] is replaced, its comments included",
       "[global]\n# why\n; also why\n   workgroup = OLD\n\n[data]\n", "[data]\n"},
      {"every [global] is dropped, wherever it stands",
       "[global]\n   a = 1\n[data]\n   p = 1\n[global]\n   b = 2\n[more]\n", "[data]\n   p = 1\n[more]\n"},
      {"[samba-test] right after [global] is dropped", "[global]\n[samba-test]\n   path = /old\n[data]\n", "[data]\n"},
      {"every [samba-test] is dropped wherever it stands",
       "[global]\n[a]\n   x = 1\n[samba-test]\n   path = /t\n[b]\n   y = 2\n[samba-test]\n   z = 3\n",
       "[a]\n   x = 1\n[b]\n   y = 2\n"},
      {"two [samba-test] sections in a row are both dropped",
       "[global]\n[a]\n[samba-test]\n   p = 1\n[SAMBA-TEST]\n   q = 2\n[b]\n", "[a]\n[b]\n"},
      {"comments are kept in copied sections and dropped in dropped ones",
       "[global]\n# g\n[a]\n# kept\n; kept too\n[samba-test]\n# dropped\n[b]\n", "[a]\n# kept\n; kept too\n[b]\n"},
      {"[global] and [globals] in any case, with blanks", "[GlObAl]\n   x = 1\n[a]\n[ Globals ]\n y = 2\n", "[a]\n"},
      {"an indented [global] is found", "   [global]\n   x = 1\n\t[a]\n", "\t[a]\n"},
      {"a [global] with a trailing comment is found", "[global] ; main\n   x = 1\n[a]\n", "[a]\n"},
      {"a commented-out header opens nothing", ";[global]\n[a]\n   x = 1\n#[global]\n  # [b]\n",
       "[a]\n   x = 1\n#[global]\n  # [b]\n"},
      {"an indented comment with brackets does not end [global]",
       "[global]\n   # shares: see [homes] below\n   security = user\n[homes]\n", "[homes]\n"},
      {"a bracketed value is no header", "[global]\n   comment = [x]\n[a]\n   comment = see [samba-test]\n   p = 1\n",
       "[a]\n   comment = see [samba-test]\n   p = 1\n"},
      {"a line going on from a value is no header", "[a]\n   comment = x \\\n[global]\n   p = 1\n",
       "[a]\n   comment = x \\\n[global]\n   p = 1\n"},
      {"a comment ending in a backslash does not go on", "[global]\n# note \\\n[a]\n   p = 1\n", "[a]\n   p = 1\n"},
      {"a continued header is one header", "[glo\\\nbal]\n   x = 1\n[a]\n", "[a]\n"},
      {"a file without [global] keeps its sections", "[homes]\n   read only = No\n[data]\n",
       "[homes]\n   read only = No\n[data]\n"},
      {"a file with only [global] keeps nothing", "[global]\n   x = 1\n", ""},
      {"CRLF lines keep their carriage returns", "[global]\r\n   x = 1\r\n[a]\r\n   p = 1\r\n[samba-test]\r\n",
       "[a]\r\n   p = 1\r\n"},
      {"a last line without a newline is kept with one", "[global]\n[a]\n   p = 1", "[a]\n   p = 1\n"},
      {"a last line going on is ended by an empty line", "[a]\n   p = 1 \\", "[a]\n   p = 1 \\\n\n"},
      {"a byte-order mark hides the header after it, as in Samba", "\xEF\xBB\xBF[a]\n   p = 1\n[b]\n", "[b]\n"},
      {"a byte-order mark before [global]: its settings are global all the same",
       "\xEF\xBB\xBF[global]\n   x = 1\n[a]\n", "[a]\n"},
      {"an empty file keeps nothing", "", ""},
      {"NUL bytes in copied lines are copied", "[global]\n\0\n[a]\n   p\0q = 1\n"s, "[a]\n   p\0q = 1\n"s},
      {"blank lines of copied sections are kept", "[global]\n\n[a]\n\n\n[b]\n", "[a]\n\n\n[b]\n"},
  };
  // A block that sets every global parameter of the rows: the global settings all go.
  const std::string block =
      "<block>\n[global]\n x = 0\n y = 0\n a = 0\n b = 0\n p = 0\n comment = 0\n workgroup = 0\n"
      " security = 0\n";
  for (const Case& c : cases)
    EXPECT_EQ(shown(smbconf::mergedContent(c.existing, block, "<share>\n")), shown(block + c.kept + "<share>\n"))
        << c.what << "\ninput:\n"
        << shown(c.existing);
}

// The administrator's global settings that the block does not set stay, before the block.
TEST(SmbConfFilter, GlobalSettingsTheBlockDoesNotSetAreKeptBeforeIt) {
  struct Case {
    const char* what;
    std::string existing;
    std::string merged;  // <block> stands for the block below
    std::vector<std::string> names;
  };
  const std::string block =
      "#\n[global]\n    security = ADS\n    netbios name = FILESRV\n    lock directory = /var/lib/l\n";
  const std::string testShare = "[samba-test]\n    path = /samba-test\n";
  const Case cases[] = {
      {"a value continued over lines with a comment in it, set twice; the block's parameters go",
       "[global]\n  security = user\n  hosts allow = 10.1. \\\n  192.168. # office \\\n  172.16.\n  Hosts  Allow = "
       "10.\n"
       "  lock dir = /x\n; note\n\n  no equals sign\n  = nameless\n[data]\n  path = /srv\n",
       "[global]\n  hosts allow = 10.1. \\\n  192.168. # office \\\n  172.16.\n  Hosts  Allow = 10.\n<block>[data]\n"
       "  path = /srv\n",
       {"hosts allow"}},
      {"settings before the first header and every global section, each a [global] of its own",
       "create mask = 0660\n[global]\n  veto files = /.x/\n[Globals]\n  printing = cups\n[data]\n",
       "[global]\ncreate mask = 0660\n[global]\n  veto files = /.x/\n[global]\n  printing = cups\n<block>[data]\n",
       {"create mask", "veto files", "printing"}},
      {"sections before the last kept global settings stay where they stood; the block follows them",
       "[early]\n  path = /e\n[global]\n  create mask = 0660\n[mid]\n  path = /m\n[global]\n  printing = cups\n"
       "[samba-test]\n  path = /t\n[global]\n  security = user\n[late]\n  path = /l\n",
       "[early]\n  path = /e\n[global]\n  create mask = 0660\n[mid]\n  path = /m\n[global]\n  printing = cups\n<block>"
       "[late]\n  path = /l\n",
       {"create mask", "printing"}},
      {"include names with the variables of this host as they stood, a client's left",
       "[global]\n include = /a.%L\n netbios name = other\n include = /b.%L.%h.%v%D\n include = /c.%m\n",
       "[global]\n    include = /a.FILESRV\n    include = /b.OTHER.filesrv.3.0.28a\n include = /c.%m\n<block>",
       {"include"}},
      {"a kept last line going on is ended by an empty line",
       "[global]\n  comment = x \\",
       "[global]\n  comment = x \\\n\n<block>",
       {"comment"}},
  };
  const kivo::SmbConfVariables variables{"FILESRV", "filesrv", "3.0.28a"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const smbconf::Merged merged = smbconf::merge(c.existing, block, testShare, &variables);
    std::string expected;  // each [global] of c.merged with the note of kept settings after it
    for (std::size_t at = 0, next = 0; at < c.merged.size(); at = next) {
      next = c.merged.find("[global]\n", at);
      next = next == std::string::npos ? c.merged.size() : next + 9;
      expected += c.merged.substr(at, next - at);
      if (expected.size() >= 9 && expected.compare(expected.size() - 9, 9, "[global]\n") == 0)
        expected += "#  Kept from the earlier configuration: the generated [global] section below wins.\n";
    }
    expected.replace(expected.find("<block>"), 7, block);
    EXPECT_EQ(shown(merged.content), shown(expected + testShare)) << shown(c.existing);
    EXPECT_EQ(merged.keptGlobals, c.names);
    // A second merge of the result changes nothing and keeps the same settings.
    const smbconf::Merged again = smbconf::merge(merged.content, block, testShare, &variables);
    EXPECT_EQ(shown(again.content), shown(merged.content));
    EXPECT_EQ(again.keptGlobals, c.names);
  }
}

// Each parameter of the generated block against an administrator's value of it, as Samba reads
// both: a stricter one stays, one the interop cannot do with is replaced with a warning, and the
// generated one stands silently where it is as strict or stricter.
TEST(SmbConfFilter, TheAdministratorsValuesAreWeighedAgainstTheGeneratedOnes) {
  using smbconf::Weighing;
  struct Case {
    const char* name;  // as written
    const char* administrators;
    const char* generated;
    Weighing weighing;
  };
  const Case cases[] = {
      // Signing: required, under any of its names, over a signing that is only offered.
      {"server signing", "mandatory", "auto", Weighing::KEPT},
      {"server signing", "required", "auto", Weighing::KEPT},
      {"Server Signing", "Mandatory", "auto", Weighing::KEPT},
      {"serversigning", "man datory", "auto", Weighing::KEPT},
      {"server signing", "forced", "auto", Weighing::KEPT},
      {"server signing", "enforced", "auto", Weighing::KEPT},
      {"server signing", "force", "yes", Weighing::KEPT},
      {"server signing", "auto", "auto", Weighing::GENERATED},
      {"server signing", "Yes", "auto", Weighing::GENERATED},
      {"server signing", "if_required", "auto", Weighing::GENERATED},
      {"server signing", "desired", "auto", Weighing::GENERATED},
      {"server signing", "disabled", "auto", Weighing::GENERATED},
      {"server signing", "default", "auto", Weighing::GENERATED},
      {"server signing", "bogus", "auto", Weighing::GENERATED},
      {"server signing", "mandatory", "required", Weighing::GENERATED},
      {"server signing", "mandatory", "bogus", Weighing::GENERATED},
      // A template shell that refuses logins over one that allows them; any other is replaced.
      {"template shell", "/usr/sbin/nologin", "/bin/bash", Weighing::KEPT},
      {"template shell", "/bin/false", "/bin/bash", Weighing::KEPT},
      {"template shell", "/bin/bash", "/bin/bash", Weighing::GENERATED},
      {"template shell", "/bin/zsh", "/bin/bash", Weighing::REPLACED},
      {"template shell", "nologin", "/bin/bash", Weighing::REPLACED},
      {"template shell", "/tmp/../bin/false", "/bin/bash", Weighing::REPLACED},
      {"template shell", "/home/%U/false", "/bin/bash", Weighing::REPLACED},
      {"template shell", "/sbin/nologin", "/bin/false", Weighing::GENERATED},
      // No over Yes where No gives less away; the generated No stands over a Yes.
      {"winbind enum users", "yes", "No", Weighing::GENERATED},
      {"winbind enum groups", "True", "No", Weighing::GENERATED},
      {"enable core files", "yes", "false", Weighing::GENERATED},
      {"winbind enum users", "no", "Yes", Weighing::KEPT},
      {"enable core files", "off", "true", Weighing::KEPT},
      // What the join and the agent's identities need.
      {"security", "user", "ADS", Weighing::REPLACED},
      {"security", "domain", "ADS", Weighing::REPLACED},
      {"security", "ads", "ADS", Weighing::GENERATED},
      {"realm", "example.com", "EXAMPLE.COM", Weighing::GENERATED},
      {"realm", "\"EXAMPLE.COM\"", "EXAMPLE.COM", Weighing::GENERATED},
      {"realm", "OTHER.COM", "EXAMPLE.COM", Weighing::REPLACED},
      {"workgroup", "example", "EXAMPLE", Weighing::GENERATED},
      {"workgroup", "OLDDOMAIN", "EXAMPLE", Weighing::REPLACED},
      {"netbios name", "filesrv", "FILESRV", Weighing::GENERATED},
      {"netbios name", "OTHER", "FILESRV", Weighing::REPLACED},
      {"auth methods", "guest sam winbind ntdomain", "guest, sam, winbind, ntdomain", Weighing::GENERATED},
      {"auth methods", "sam, winbind", "guest, sam, winbind, ntdomain", Weighing::REPLACED},
      {"machine password timeout", "604800", "0", Weighing::REPLACED},
      {"machine password timeout", "00", "0", Weighing::GENERATED},
      {"passdb backend", "smbpasswd", "tdbsam:/etc/samba/private/passdb.tdb", Weighing::REPLACED},
      {"use kerberos keytab", "yes", "No", Weighing::REPLACED},
      {"use kerberos keytab", "false", "No", Weighing::GENERATED},
      {"idmap backend", "tdb", "qrx:/usr/share/quorix/lib/libvelapi.so", Weighing::REPLACED},
      {"idmap backend", "qrx:/usr/share/quorix/lib/libvelapi.so", "qrx:/usr/share/quorix/lib/libvelapi.so",
       Weighing::GENERATED},
      {"idmap standard mappers", "yes", "No", Weighing::REPLACED},
      {"winbind use default domain", "no", "Yes", Weighing::REPLACED},
      {"winbind use default domain", "maybe", "Yes", Weighing::REPLACED},
      {"winbind use default domain", "1", "Yes", Weighing::GENERATED},
      {"winbind nested groups", "no", "Yes", Weighing::REPLACED},
      // What neither tightens access nor touches the interop: the generated value stands.
      {"server string", "Files of the second floor", "Samba-QRX", Weighing::GENERATED},
      {"syslog", "3", "0", Weighing::GENERATED},
      {"lock directory", "/var/lib/other", "/var/lib/samba3-locks", Weighing::GENERATED},
      {"server_signing", "mandatory", "auto", Weighing::GENERATED},  // no parameter to Samba
  };
  for (const Case& c : cases)
    EXPECT_EQ(smbconf::weigh(kivo::normaliseParameterName(c.name), c.administrators, c.generated), c.weighing)
        << c.name << " = " << c.administrators << " against " << c.generated;
}

// The block and shares exactly as the generator must write them, for the values below.
const tessary_test::GeneratedSmbConf GENERATED = tessary_test::generatedSmbConf("Example.COM");
const std::string GENERATED_BLOCK = GENERATED.block;
const std::string HOMES_SHARE = GENERATED.homesShare;
const std::string TEST_SHARE = GENERATED.testShare;

HostFacts sampleHost() {
  HostFacts host;
  host.realm = "Example.COM";  // written as stored, case and all
  host.ntlmDomain = "EXAMPLE";
  host.shortHostName = "FILESRV";
  host.velapiLibraryPath = "/usr/share/quorix/lib/libvelapi.so";
  return host;
}

TEST(SmbConfGeneration, BlockAndSharesAreExactlyTheGeneratedLines) {
  const std::string block = smbconf::generatedGlobals(sampleHost());
  EXPECT_EQ(block, GENERATED_BLOCK);
  EXPECT_EQ(linetest::splitLines(block).size(), 38u);
  EXPECT_EQ(smbconf::homesShare(), HOMES_SHARE);
  EXPECT_EQ(smbconf::testShare("EXAMPLE"), TEST_SHARE);
}

TEST(SmbConfGeneration, EmptyValuesLeaveTheBlankAfterTheEqualsSign) {
  const auto lines = linetest::splitLines(smbconf::generatedGlobals(HostFacts()));
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines[5], "    realm = ");
  EXPECT_EQ(lines[6], "    workgroup = ");
  EXPECT_EQ(lines[7], "    netbios name = ");
  EXPECT_EQ(lines[24], "    idmap backend = qrx:");
}

// The database locations of the replaced configuration follow the generated settings, each on
// a line of its own, with a blank line after them.
TEST(SmbConfGeneration, DatabaseLocationsFollowTheGeneratedSettings) {
  HostFacts host = sampleHost();
  host.interop.sambaInfo.locations = {{"lock directory", "/var/lib/samba3-locks"}, {"private dir", "/srv/p"}};
  EXPECT_EQ(shown(smbconf::generatedGlobals(host)),
            shown(GENERATED_BLOCK + "#  Where this Samba keeps its databases, as the replaced configuration said.\n"
                                    "    lock directory = /var/lib/samba3-locks\n    private dir = /srv/p\n\n"));
}

// A file the generator created comes back unchanged from a merge with the same values.
TEST(SmbConfGeneration, MergingAGeneratedFileGivesItBack) {
  const std::string block = smbconf::generatedGlobals(sampleHost());
  const std::string created = block + HOMES_SHARE + TEST_SHARE;
  EXPECT_EQ(smbconf::mergedContent(created, block, TEST_SHARE), created);
}

}  // namespace
