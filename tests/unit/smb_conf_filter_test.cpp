#include "setup/smbconf/smb_conf_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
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
      {"a bracketed value is no header", "[global]\n   include = [x]\n[a]\n   comment = see [samba-test]\n   p = 1\n",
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
  for (const Case& c : cases)
    EXPECT_EQ(shown(smbconf::mergedContent(c.existing, "<block>\n", "<share>\n")),
              shown("<block>\n" + c.kept + "<share>\n"))
        << c.what << "\ninput:\n"
        << shown(c.existing);
}

// The block and shares exactly as the generator must write them, for the values below.
const tessary_test::GeneratedSmbConf GENERATED = tessary_test::generatedSmbConf("Example.COM");
const std::string GENERATED_BLOCK = GENERATED.block;
const std::string HOMES_SHARE = GENERATED.homesShare;
const std::string TEST_SHARE = GENERATED.testShare;

void fillSetup(SambaSetup& setup) {
  setup.realm = "Example.COM";  // written as stored, case and all
  setup.ntlmDomain = "EXAMPLE";
  setup.shortHostName = "FILESRV";
  setup.velapiLibraryPath = "/usr/share/quorix/lib/libvelapi.so";
}

TEST(SmbConfGeneration, BlockAndHomesShareAreExactlyTheGeneratedLines) {
  SambaSetup setup;
  fillSetup(setup);
  smbconf::TextStream block;
  setup.writeConfigInfo(block);
  EXPECT_EQ(block.text(), GENERATED_BLOCK);
  EXPECT_EQ(linetest::splitLines(block.text()).size(), 38u);

  smbconf::TextStream homes;
  setup.makeHomesShare(homes);
  EXPECT_EQ(homes.text(), HOMES_SHARE);
}

TEST(SmbConfGeneration, EmptyValuesLeaveTheBlankAfterTheEqualsSign) {
  SambaSetup setup;
  smbconf::TextStream block;
  setup.writeConfigInfo(block);
  const auto lines = linetest::splitLines(block.text());
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines[5], "    realm = ");
  EXPECT_EQ(lines[6], "    workgroup = ");
  EXPECT_EQ(lines[7], "    netbios name = ");
  EXPECT_EQ(lines[24], "    idmap backend = qrx:");
}

TEST(SmbConfGeneration, WriteLineEndsEveryLineWithOneNewline) {
  SambaSetup setup;
  smbconf::TextStream out;
  setup.writeLine(out, "a = 1");
  setup.writeLine(out, "");
  setup.writeLine(out, "b\r");
  EXPECT_EQ(shown(out.text()), shown("a = 1\n\nb\r\n"));
}

// A file the generator created comes back unchanged from a merge with the same values.
TEST(SmbConfGeneration, MergingAGeneratedFileGivesItBack) {
  SambaSetup setup;
  fillSetup(setup);
  smbconf::TextStream block;
  setup.writeConfigInfo(block);
  const std::string created = block.text() + HOMES_SHARE + TEST_SHARE;
  EXPECT_EQ(smbconf::mergedContent(created, block.text(), TEST_SHARE), created);
}

}  // namespace
