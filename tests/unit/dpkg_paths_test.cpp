#include "support/dpkg_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What dpkg-query --search prints for /usr/bin/net diverted by tessary, a path two packages
// share, a path a package diverts, and a path that is the diverted name of another one.
const char* const SEARCH_OUTPUT =
    "local diversion from: /usr/bin/net\n"
    "local diversion to: /usr/bin/net.pre_tessary\n"
    "samba-common-bin: /usr/bin/net\n"
    "libfoo:amd64, libfoo:i386: /usr/share/doc/libfoo\n"
    "diversion by linux-perf from: /usr/bin/perf\n"
    "diversion by linux-perf to: /usr/bin/perf.wrapper\n"
    "linux-perf: /usr/bin/perf\n"
    "diversion by dash from: /bin/sh\n"
    "diversion by dash to: /usr/bin/smbpasswd\n";

TEST(DpkgPaths, SearchOutputGivesOwnersAndDiversionsByPath) {
  const auto facts = kivo::parseDpkgSearch(SEARCH_OUTPUT);
  struct Expected {
    std::string path;
    std::vector<std::string> owners;
    std::string from, to, holder;  // the one diversion of the path; from empty when none
  };
  const Expected cases[] = {
      {"/usr/bin/net", {"samba-common-bin"}, "/usr/bin/net", "/usr/bin/net.pre_tessary", ""},
      {"/usr/share/doc/libfoo", {"libfoo:amd64", "libfoo:i386"}, "", "", ""},
      {"/usr/bin/perf", {"linux-perf"}, "/usr/bin/perf", "/usr/bin/perf.wrapper", "linux-perf"},
      {"/usr/bin/smbpasswd", {}, "/bin/sh", "/usr/bin/smbpasswd", "dash"},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.path);
    ASSERT_EQ(facts.count(e.path), 1U);
    const kivo::DpkgPathFacts& found = facts.at(e.path);
    EXPECT_EQ(found.owners, e.owners);
    ASSERT_EQ(found.diversions.size(), e.from.empty() ? 0U : 1U);
    if (!e.from.empty()) {
      EXPECT_EQ(found.diversions[0].from, e.from);
      EXPECT_EQ(found.diversions[0].to, e.to);
      EXPECT_EQ(found.diversions[0].holder, e.holder);
    }
  }
  EXPECT_EQ(facts.count("/usr/bin/nmblookup"), 0U);
}

TEST(DpkgPaths, SearchPatternsMatchOnlyThePathItself) {
  EXPECT_EQ(kivo::dpkgSearchPattern("/usr/bin/net"), "/usr/bin/net");
  EXPECT_EQ(kivo::dpkgSearchPattern("/usr/bin/a*b?[c]\\d"), "/usr/bin/a\\*b\\?\\[c\\]\\\\d");
}

}  // namespace
