#include "setup/smbconf/smb_conf_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "setup/samba_setup.h"
#include "setup/smbconf/line_tests.h"
#include "tests/generated_smb_conf.h"

namespace {

using namespace std::string_literals;
using smbconf::FilterState;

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

const char* name(FilterState state) {
  switch (state) {
    case FilterState::BeforeGlobal:
      return "before-global";
    case FilterState::InGlobal:
      return "in-global";
    case FilterState::InTestShare:
      return "in-test-share";
    case FilterState::Copying:
      return "copying";
  }
  return "?";
}

TEST(SmbConfFilter, EachStateDecidesALineAndMovesOn) {
  struct Case {
    FilterState state;
    const char* line;
    bool kept;
    FilterState next;
  };
  const Case cases[] = {
      {FilterState::BeforeGlobal, "[global]", false, FilterState::InGlobal},
      {FilterState::BeforeGlobal, "[homes]", false, FilterState::BeforeGlobal},
      {FilterState::BeforeGlobal, "#[global]", false, FilterState::BeforeGlobal},
      {FilterState::BeforeGlobal, "[globals]", false, FilterState::InGlobal},
      {FilterState::BeforeGlobal, "   workgroup = X", false, FilterState::BeforeGlobal},
      {FilterState::InGlobal, "[samba-test]", false, FilterState::InTestShare},
      {FilterState::InGlobal, "[homes]", true, FilterState::Copying},
      {FilterState::InGlobal, "   include = [x]", true, FilterState::Copying},
      {FilterState::InGlobal, "# [old]", false, FilterState::InGlobal},
      {FilterState::InGlobal, "   workgroup = X", false, FilterState::InGlobal},
      {FilterState::InGlobal, "   bracket = [", false, FilterState::InGlobal},
      {FilterState::InTestShare, "[homes]", true, FilterState::Copying},
      {FilterState::InTestShare, "[SAMBA-TEST]", false, FilterState::InTestShare},
      {FilterState::InTestShare, "   path = /samba-test", false, FilterState::InTestShare},
      {FilterState::InTestShare, "; [homes]", false, FilterState::InTestShare},
      {FilterState::Copying, "[Samba-Test]", false, FilterState::InTestShare},
      {FilterState::Copying, "   comment = see [samba-test]", false, FilterState::InTestShare},
      {FilterState::Copying, "# [samba-test]", true, FilterState::Copying},
      {FilterState::Copying, "[global]", true, FilterState::Copying},
      {FilterState::Copying, "   path = /srv", true, FilterState::Copying},
  };
  for (const Case& c : cases) {
    FilterState state = c.state;
    EXPECT_EQ(smbconf::filterLine(state, c.line), c.kept) << name(c.state) << " line '" << c.line << "'";
    EXPECT_EQ(state, c.next) << name(c.state) << " line '" << c.line << "' went to " << name(state);
  }
}

TEST(SmbConfFilter, MergedFileIsTheBlockTheKeptSectionsAndTheTestShare) {
  struct Case {
    const char* what;
    std::string existing;
    std::string kept;
  };
  const Case cases[] = {
      {"leading comments and a section before [global] are dropped",
       "# admin notes\n[printers]\n   path = /var/spool\n[global]\n   workgroup = OLD\n[data]\n   path = /srv\n",
       "[data]\n   path = /srv\n"},
      {"the whole first [global] is replaced, its comments included",
       "[global]\n# why\n; also why\n   workgroup = OLD\n\n[data]\n", "[data]\n"},
      {"a later [global] is copied with its section", "[global]\n   a = 1\n[data]\n   p = 1\n[global]\n   b = 2\n",
       "[data]\n   p = 1\n[global]\n   b = 2\n"},
      {"[samba-test] right after [global] is dropped", "[global]\n[samba-test]\n   path = /old\n[data]\n", "[data]\n"},
      {"every [samba-test] is dropped wherever it stands",
       "[global]\n[a]\n   x = 1\n[samba-test]\n   path = /t\n[b]\n   y = 2\n[samba-test]\n   z = 3\n",
       "[a]\n   x = 1\n[b]\n   y = 2\n"},
      {"two [samba-test] sections in a row are both dropped",
       "[global]\n[a]\n[samba-test]\n   p = 1\n[SAMBA-TEST]\n   q = 2\n[b]\n", "[a]\n[b]\n"},
      {"comments are kept in copied sections and dropped in dropped ones",
       "[global]\n# g\n[a]\n# kept\n; kept too\n[samba-test]\n# dropped\n[b]\n", "[a]\n# kept\n; kept too\n[b]\n"},
      {"a [global] in mixed case is found", "[GlObAl]\n   x = 1\n[a]\n", "[a]\n"},
      {"[globals], Samba's other name for it, is found too", "[Globals]\n   x = 1\n[a]\n", "[a]\n"},
      {"an indented [global] is found", "   [global]\n   x = 1\n\t[a]\n", "\t[a]\n"},
      {"a [global] with a trailing comment is found", "[global] ; main\n   x = 1\n[a]\n", "[a]\n"},
      {"a commented-out [global] is not found", ";[global]\n[a]\n   x = 1\n#[global]\n[b]\n", ""},
      {"a commented-out [global] before the real one is passed over", "#[global]\n[global]\n   x = 1\n[a]\n", "[a]\n"},
      {"a bracketed value inside [global] ends it and is copied",
       "[global]\n   workgroup = X\n   include = [x]\n   y = 1\n[a]\n", "   include = [x]\n   y = 1\n[a]\n"},
      {"a commented header inside [global] does not end it", "[global]\n# [old]\n   x = 1\n[a]\n", "[a]\n"},
      {"a bracketed value in a copied section opens a test share",
       "[global]\n[a]\n   comment = see [samba-test]\n   p = 1\n[b]\n", "[a]\n[b]\n"},
      {"only an opening bracket does not end a test share", "[global]\n[samba-test]\n   x = [\n[b]\n", "[b]\n"},
      {"a file without [global] keeps nothing", "[homes]\n   read only = No\n[data]\n", ""},
      {"a file with only [global] keeps nothing", "[global]\n   x = 1\n", ""},
      {"[homes] before [global] is lost, after it kept", "[homes]\n   a = 1\n[global]\n[homes]\n   b = 2\n",
       "[homes]\n   b = 2\n"},
      {"[samba-test] before [global] is lost with the rest", "[samba-test]\n   p = 1\n[global]\n[a]\n", "[a]\n"},
      {"CRLF lines keep their carriage returns", "[global]\r\n   x = 1\r\n[a]\r\n   p = 1\r\n[samba-test]\r\n",
       "[a]\r\n   p = 1\r\n"},
      {"a last line without a newline is kept with one", "[global]\n[a]\n   p = 1", "[a]\n   p = 1\n"},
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
