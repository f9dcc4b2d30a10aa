#include "setup/smbconf/line_tests.h"

#include <gtest/gtest.h>

namespace {

struct LineCase {
  const char* line;
  const char* text;
  bool skipComments;
  bool expected;
};

TEST(LineTests, ContainsIgnoresCaseAndSkipsOnlyTrueComments) {
  const LineCase cases[] = {
      {"[global]", "[GLOBAL]", true, true},
      {"[Global]", "[GLOBAL]", true, true},
      {"   [global]", "[GLOBAL]", true, true},
      {";[global]", "[GLOBAL]", true, false},
      {"#[global]", "[GLOBAL]", true, false},
      {" ;[global]", "[GLOBAL]", true, true},
      {" #[global]", "[GLOBAL]", true, true},
      {"#[global]", "[GLOBAL]", false, true},
      {"passwd: files winbind", "WINBIND", true, true},
      {"passwd: files", "WINBIND", true, false},
      {"", "", true, true},
      {"# The following specifies", "# the following", false, true},
  };
  for (const LineCase& c : cases)
    EXPECT_EQ(linetest::contains(c.line, c.text, c.skipComments), c.expected)
        << "line '" << c.line << "' text '" << c.text << "' skip " << c.skipComments;
}

TEST(LineTests, CommentNeedsMarkerInFirstColumnAndVisibleText) {
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"   ", false},     {"\t", false},   {"# note", true}, {"; note", true},
      {"#", true}, {" # note", false}, {"\t;x", false}, {"a # b", false}, {"x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linetest::isComment(c.first), c.second) << "line '" << c.first << "'";
}

}  // namespace
