#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST(SambaRelease, OnlyReleasesAfterThe30SeriesAreTooNew) {
  const std::pair<const char*, cli::Release> cases[] = {
      {"3.0.28a", cli::Release::Supported}, {"3.0.0", cli::Release::Supported},
      {"2.2.12", cli::Release::Supported},  {"3.2.0", cli::Release::TooNew},
      {"4.1.1", cli::Release::TooNew},      {"4.17.12-Debian", cli::Release::TooNew},
      {"3", cli::Release::Unknown},         {"3.0", cli::Release::Unknown},
      {"", cli::Release::Unknown},          {"Version 3.0.28a", cli::Release::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::classifySambaRelease(c.first), c.second) << "'" << c.first << "'";
}

TEST(OptionTable, EveryLongOptionMapsToItsShortLetter) {
  std::set<char> letters;
  int entries = 0;
  for (const option* o = options; o->name != nullptr; ++o, ++entries) {
    EXPECT_EQ(o->flag, nullptr) << o->name;
    // --check and --json have no short form: the short usage text stays as it is.
    if (o->val == cli::CHECK_OPTION || o->val == cli::JSON_OPTION) {
      EXPECT_STREQ(o->name, o->val == cli::CHECK_OPTION ? "check" : "json");
      EXPECT_EQ(o->has_arg, no_argument);
      continue;
    }
    const char* inShort = std::strchr(cli::SHORT_OPTIONS, o->val);
    ASSERT_NE(inShort, nullptr) << o->name;
    EXPECT_EQ(o->has_arg == required_argument, inShort[1] == ':') << o->name;
    letters.insert(static_cast<char>(o->val));
  }
  EXPECT_EQ(entries, 20);
  EXPECT_EQ(letters.size(), 18U);
}

}  // namespace
