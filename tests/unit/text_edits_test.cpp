#include "setup/sysconf/text_edits.h"

#include <gtest/gtest.h>

#include "setup/smbconf/line_tests.h"

namespace {

using Lines = std::vector<std::string>;

std::string shown(const Lines& lines) { return linetest::joinLines(lines); }

TEST(NsswitchEdit, WinbindIsRemovedOnceAndTheLineKeptAsAMarkedCopy) {
  struct Case {
    Lines in;
    Lines out;
  };
  const Case cases[] = {
      {{"passwd: files winbind"}, {"#~~ passwd: files winbind", "passwd: files "}},
      {{"group: files winbind ldap"}, {"#~~ group: files winbind ldap", "group: files ldap"}},
      {{"shadow: winbind files"}, {"#~~ shadow: winbind files", "shadow: files"}},
      {{"passwd: winbind files winbind"}, {"#~~ passwd: winbind files winbind", "passwd: files winbind"}},
      {{"passwd: files WINBIND"}, {"#~~ passwd: files WINBIND", "passwd: files "}},
      {{"hosts: files winbindx dns"}, {"#~~ hosts: files winbindx dns", "hosts: files  dns"}},
      {{"#passwd: files winbind"}, {"#passwd: files winbind"}},
      {{" #passwd: files winbind"}, {"#~~  #passwd: files winbind", " #passwd: files "}},
      {{"passwd: files winbind\r"}, {"#~~ passwd: files winbind\r", "passwd: files "}},
      {{"passwd: files", "", "hosts: files dns"}, {"passwd: files", "", "hosts: files dns"}},
  };
  for (const Case& c : cases) {
    bool changed = false;
    const Lines out = sysedit::removeWinbind(c.in, changed);
    EXPECT_EQ(shown(out), shown(c.out)) << "input:\n" << shown(c.in);
    EXPECT_EQ(changed, c.in != c.out) << "input:\n" << shown(c.in);
  }
  // A second pass over an edited file finds nothing left to do.
  bool changed = true;
  const Lines once = sysedit::removeWinbind({"passwd: files winbind", "group: files winbind"}, changed);
  sysedit::removeWinbind(once, changed);
  EXPECT_FALSE(changed);
}

TEST(AgentConfigEdit, OnlyTheFreshBasePathEntryRemains) {
  const std::string comment = "# The following specifies our supported Samba base path.";
  struct Case {
    Lines in;
    Lines out;
  };
  const Case cases[] = {
      {{"log.level: 2", "# note"}, {"log.level: 2", "# note", comment, "samba.base.path: /opt/zenthra/samba"}},
      {{"a: 1", comment, "samba.base.path: /old", "b: 2"},
       {"a: 1", "b: 2", comment, "samba.base.path: /opt/zenthra/samba"}},
      {{"samba.version: 3.0.25", "#samba.version: 3.0.20"},
       {"#samba.version: 3.0.20", comment, "samba.base.path: /opt/zenthra/samba"}},
      {{"  SAMBA.Base.Path: /x", "other: mentions samba.version here"},
       {comment, "samba.base.path: /opt/zenthra/samba"}},
      {{"# The following specifies our supported Samba base path (old wording)"},
       {comment, "samba.base.path: /opt/zenthra/samba"}},
      {{}, {comment, "samba.base.path: /opt/zenthra/samba"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(sysedit::recordSambaBasePath(c.in, "/opt/zenthra/samba")), shown(c.out)) << "input:\n"
                                                                                             << shown(c.in);
  const Lines twice = sysedit::recordSambaBasePath(sysedit::recordSambaBasePath({"a: 1"}, "/x"), "/y");
  EXPECT_EQ(shown(twice), shown({"a: 1", comment, "samba.base.path: /y"}));
}

TEST(LineSplitting, KeepsWhatALineByLineReadSees) {
  EXPECT_EQ(linetest::splitLines(""), Lines{});
  EXPECT_EQ(linetest::splitLines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(linetest::splitLines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(linetest::splitLines("a\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(linetest::splitLines(std::string("x\0y\n", 4)), (Lines{std::string("x\0y", 3)}));
  EXPECT_EQ(linetest::joinLines({"a", "b"}), "a\nb\n");
}

}  // namespace
