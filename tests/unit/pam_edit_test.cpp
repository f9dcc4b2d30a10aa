#include "setup/sysconf/pam_edit.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_stack.h"

namespace {

using Lines = std::vector<std::string>;
using pamedit::Layout;

std::string shown(const Lines& lines) { return linetest::joinLines(lines); }

struct Case {
  const char* name;
  Lines in;
  Lines out;  // equal to in: the file is left alone
  Layout layout = Layout::ServiceFile;
};

// The files that the cases include or open as substacks, beside the edited one.
const std::map<std::string, Lines> NEIGHBOURS = {
    {"extra-auth", {"auth optional pam_permit.so"}},
    {"extra-account", {"account optional pam_permit.so"}},
    {"common-extra", {"account optional pam_permit.so"}},
};

// The edit of the case's file in a PAM directory that also holds NEIGHBOURS.
Lines edited(const Case& c, bool& changed) {
  if (c.layout == Layout::PamConf) return pamedit::disableWinbind(c.in, c.layout, changed);
  pamstack::Tree tree;
  for (const auto& [name, lines] : NEIGHBOURS) tree.files[name] = pamstack::parse(lines, false);
  tree.files["service"] = pamstack::parse(c.in, false);
  const pamedit::Result r = pamedit::disableWinbind(tree, tree, "service", c.in);
  changed = r.kind == pamedit::Result::EDITED;
  return changed ? r.lines : c.in;
}

void expectEdits(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Starts opposite to the expectation, so the edit must set it.
    bool changed = !(c.in != c.out);
    const Lines out = edited(c, changed);
    EXPECT_EQ(shown(out), shown(c.out)) << c.name << ", input:\n" << shown(c.in);
    EXPECT_EQ(changed, c.in != c.out) << c.name << ", input:\n" << shown(c.in);
    EXPECT_EQ(pamedit::usesWinbind(c.in, c.layout), c.in != c.out) << c.name << ", input:\n" << shown(c.in);
  }
}

TEST(PamEdit, WinbindLinesAreCommentedAndUnixLoginsStopReusingTheirPassword) {
  expectEdits({
      {"winbind auth line keeps its option",
       {"auth sufficient pam_winbind.so use_first_pass"},
       {"#auth sufficient pam_winbind.so use_first_pass"}},
      {"letter case of the module name", {"account required PAM_WinBind.so"}, {"#account required PAM_WinBind.so"}},
      {"option in the middle",
       {"auth sufficient pam_winbind.so", "auth required pam_unix.so use_first_pass nullok"},
       {"#auth sufficient pam_winbind.so", "auth required pam_unix.so nullok"}},
      {"option as the last word",
       {"auth required\tpam_unix.so\tuse_first_pass", "session optional pam_winbind.so"},
       // Commented out alone, the file would have no session rule and fall back to the missing
       // "other" service: pam_permit takes the place of winbind's session rule, which succeeded.
       {"auth required\tpam_unix.so", "#session optional pam_winbind.so",
        "session\toptional\tpam_permit.so\t# in place of pam_winbind"}},
      {"upper-case type and module",
       {"AUTH required PAM_UNIX.so use_first_pass", "auth optional pam_winbind.so"},
       {"AUTH required PAM_UNIX.so", "#auth optional pam_winbind.so"}},
      {"option in capitals cannot be cut and stays",
       {"auth required pam_unix.so USE_FIRST_PASS nullok", "auth optional pam_winbind.so"},
       {"auth required pam_unix.so USE_FIRST_PASS nullok", "#auth optional pam_winbind.so"}},
      {"option first on the line has no separator to cut and stays",
       {"use_first_pass auth pam_unix.so", "auth optional pam_winbind.so"},
       {"use_first_pass auth pam_unix.so", "#auth optional pam_winbind.so"}},
      {"a cut that would make a new winbind mention is not made",
       {"auth required pam_unix.so pam_win use_first_passbind.so", "auth optional pam_winbind.so"},
       {"auth required pam_unix.so pam_win use_first_passbind.so", "#auth optional pam_winbind.so"}},
      {"only the first option goes",
       {"auth required pam_unix.so use_first_pass use_first_pass", "auth optional pam_winbind.so"},
       {"auth required pam_unix.so use_first_pass", "#auth optional pam_winbind.so"}},
      {"'auth' anywhere in the line qualifies, use_authtok too",
       {"password required pam_unix.so use_authtok use_first_pass", "password sufficient pam_winbind.so"},
       {"password required pam_unix.so use_authtok", "#password sufficient pam_winbind.so"}},
      {"try_first_pass is not the option",
       {"auth sufficient pam_unix.so nullok try_first_pass", "auth sufficient pam_winbind.so use_first_pass"},
       {"auth sufficient pam_unix.so nullok try_first_pass", "#auth sufficient pam_winbind.so use_first_pass"}},
      {"other modules keep the option",
       {"auth required pam_krb5.so use_first_pass", "auth optional pam_winbind.so"},
       {"auth required pam_krb5.so use_first_pass", "#auth optional pam_winbind.so"}},
      {"commented unix line keeps the option",
       {"#auth required pam_unix.so use_first_pass", "auth optional pam_winbind.so"},
       {"#auth required pam_unix.so use_first_pass", "#auth optional pam_winbind.so"}},
      {"an indented comment is a comment to libpam too",
       {"  #auth sufficient pam_winbind.so", "auth required pam_unix.so"},
       {"  #auth sufficient pam_winbind.so", "auth required pam_unix.so"}},
      {"winbind in a trailing comment is no winbind rule",
       {"auth required pam_unix.so # was pam_winbind"},
       {"auth required pam_unix.so # was pam_winbind"}},
      {"a module name ending in a carriage return is no module libpam loads",
       {"auth sufficient pam_winbind.so\r", "auth required pam_unix.so use_first_pass\r", "\r"},
       {"auth sufficient pam_winbind.so\r", "auth required pam_unix.so use_first_pass\r", "\r"}},
      {"a line whose type is not text is no winbind rule",
       {std::string("auth required pam_unix.so use_first_pass x\0y", 44), "\xff\xfe pam_winbind.so"},
       {std::string("auth required pam_unix.so use_first_pass x\0y", 44), "\xff\xfe pam_winbind.so"}},
  });
}

TEST(PamEdit, FilesWithoutAnActiveWinbindLineAreLeftAlone) {
  expectEdits({
      {"unix with use_first_pass",
       {"auth required pam_unix.so use_first_pass"},
       {"auth required pam_unix.so use_first_pass"}},
      {"winbind only in comments",
       {"#auth sufficient pam_winbind.so", ";pam_winbind"},
       {"#auth sufficient pam_winbind.so", ";pam_winbind"}},
      {"jumps with nothing to retarget",
       {"auth [success=1 default=ignore] pam_unix.so", "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=1 default=ignore] pam_unix.so", "auth requisite pam_deny.so", "auth required pam_permit.so"}},
      {"the word winbind alone", {"# uses winbind", "passwd winbind"}, {"# uses winbind", "passwd winbind"}},
      {"empty file", {}, {}},
  });
}

TEST(PamEdit, FileContentGetsOneNewlinePerLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"auth sufficient pam_winbind.so", "#auth sufficient pam_winbind.so\n"},
      {"auth sufficient pam_winbind.so\nauth required pam_unix.so\r\n",
       "#auth sufficient pam_winbind.so\nauth required pam_unix.so\r\n"},
      {"\n\nauth optional pam_winbind.so\n\n", "\n\n#auth optional pam_winbind.so\n\n"},
  };
  for (const auto& c : cases) {
    bool changed = false;
    const Lines out = pamedit::disableWinbind(linetest::splitLines(c.first), Layout::ServiceFile, changed);
    EXPECT_EQ(linetest::joinLines(out), c.second) << "input:\n" << c.first;
    EXPECT_TRUE(changed) << "input:\n" << c.first;
  }
}

// Debian's stacks with winbind as pam-auth-update writes them, and other jump patterns.
std::vector<Case> jumpCases() {
  return {
      {"debian common-auth",
       {"# here are the per-package modules (the \"Primary\" block)",
        "auth\t[success=2 default=ignore]\tpam_unix.so nullok",
        "auth\t[success=1 default=ignore]\tpam_winbind.so krb5_auth krb5_ccache_type=FILE cached_login try_first_pass",
        "# here's the fallback if no module succeeds", "auth\trequisite\t\t\tpam_deny.so",
        "# prime the stack with a positive return value if there isn't one already;",
        "auth\trequired\t\t\tpam_permit.so", "# and here are more per-package modules (the \"Additional\" block)",
        "auth\toptional\t\t\tpam_cap.so ", "# end of pam-auth-update config"},
       {"# here are the per-package modules (the \"Primary\" block)",
        "auth\t[success=1 default=ignore]\tpam_unix.so nullok",
        "#auth\t[success=1 default=ignore]\tpam_winbind.so krb5_auth krb5_ccache_type=FILE cached_login try_first_pass",
        "# here's the fallback if no module succeeds", "auth\trequisite\t\t\tpam_deny.so",
        "# prime the stack with a positive return value if there isn't one already;",
        "auth\trequired\t\t\tpam_permit.so", "# and here are more per-package modules (the \"Additional\" block)",
        "auth\toptional\t\t\tpam_cap.so ", "# end of pam-auth-update config"}},
      {"debian common-account",
       {"account\t[success=2 new_authtok_reqd=done default=ignore]\tpam_unix.so ",
        "account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_winbind.so ",
        "account\trequisite\t\t\tpam_deny.so", "account\trequired\t\t\tpam_permit.so"},
       {"account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_unix.so ",
        "#account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_winbind.so ",
        "account\trequisite\t\t\tpam_deny.so", "account\trequired\t\t\tpam_permit.so"}},
      {"debian common-password",
       {"password\t[success=2 default=ignore]\tpam_unix.so obscure yescrypt",
        "password\t[success=1 default=ignore]\tpam_winbind.so try_authtok try_first_pass",
        "password\trequisite\t\t\tpam_deny.so", "password\trequired\t\t\tpam_permit.so"},
       {"password\t[success=1 default=ignore]\tpam_unix.so obscure yescrypt",
        "#password\t[success=1 default=ignore]\tpam_winbind.so try_authtok try_first_pass",
        "password\trequisite\t\t\tpam_deny.so", "password\trequired\t\t\tpam_permit.so"}},
      {"debian common-session: the jump does not cross winbind",
       {"session\t[default=1]\t\t\tpam_permit.so", "session\trequisite\t\t\tpam_deny.so",
        "session\trequired\t\t\tpam_permit.so", "session\trequired\tpam_unix.so ",
        "session\toptional\t\t\tpam_winbind.so ", "session\toptional\tpam_systemd.so "},
       {"session\t[default=1]\t\t\tpam_permit.so", "session\trequisite\t\t\tpam_deny.so",
        "session\trequired\t\t\tpam_permit.so", "session\trequired\tpam_unix.so ",
        "#session\toptional\t\t\tpam_winbind.so ", "session\toptional\tpam_systemd.so "}},
      {"several jumps over several winbind lines",
       {"auth [success=4 default=ignore] pam_unix.so", "auth [success=3 default=ignore] pam_winbind.so",
        "auth [success=2 default=ignore] pam_sss.so", "auth [success=1 default=ignore] pam_winbind.so krb5_auth",
        "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=2 default=ignore] pam_unix.so", "#auth [success=3 default=ignore] pam_winbind.so",
        "auth [success=1 default=ignore] pam_sss.so", "#auth [success=1 default=ignore] pam_winbind.so krb5_auth",
        "auth requisite pam_deny.so", "auth required pam_permit.so"}},
      {"every numeric action of a control; one lowered to nothing becomes ignore",
       {"auth [success=2 authinfo_unavail = 1 default=ignore] pam_unix.so", "auth optional pam_winbind.so",
        "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=1 authinfo_unavail = ignore default=ignore] pam_unix.so", "#auth optional pam_winbind.so",
        "auth requisite pam_deny.so", "auth required pam_permit.so"}},
      {"a jump whose target was winbind lands on the next module",
       {"auth [success=1 default=ignore] pam_unix.so", "auth requisite pam_deny.so",
        "auth [success=ok default=ignore] pam_winbind.so", "auth required pam_permit.so"},
       {"auth [success=1 default=ignore] pam_unix.so", "auth requisite pam_deny.so",
        "#auth [success=ok default=ignore] pam_winbind.so", "auth required pam_permit.so"}},
      {"only the jump's own type counts, whatever its letter case or '-'",
       {"-AUTH [success=2 default=ignore] pam_unix.so", "account [success=1 default=ignore] pam_unix.so",
        "Auth [success=1 default=ignore] pam_winbind.so", "account requisite pam_deny.so", "auth requisite pam_deny.so",
        "account required pam_permit.so", "auth required pam_permit.so"},
       {"-AUTH [success=1 default=ignore] pam_unix.so", "account [success=1 default=ignore] pam_unix.so",
        "#Auth [success=1 default=ignore] pam_winbind.so", "account requisite pam_deny.so",
        "auth requisite pam_deny.so", "account required pam_permit.so", "auth required pam_permit.so"}},
      {"comments, blank and indented-comment lines are not modules",
       {"auth [success=3 default=ignore] pam_unix.so", "", "  # auth required pam_foo.so", "#pam_winbind",
        "auth sufficient pam_winbind.so", "  \t", "auth requisite pam_deny.so", "auth required pam_permit.so",
        "auth optional pam_cap.so"},
       {"auth [success=2 default=ignore] pam_unix.so", "", "  # auth required pam_foo.so", "#pam_winbind",
        "#auth sufficient pam_winbind.so", "  \t", "auth requisite pam_deny.so", "auth required pam_permit.so",
        "auth optional pam_cap.so"}},
      {"an indented commented-out winbind line is no rule: the file is left alone",
       {"auth [success=1 default=ignore] pam_unix.so", "  #auth sufficient pam_winbind.so",
        "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=1 default=ignore] pam_unix.so", "  #auth sufficient pam_winbind.so",
        "auth requisite pam_deny.so", "auth required pam_permit.so"}},
      {"a substack is one module",
       {"auth [success=2 default=ignore] pam_unix.so", "auth substack extra-auth",
        "auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=1 default=ignore] pam_unix.so", "auth substack extra-auth",
        "#auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so",
        "auth required pam_permit.so"}},
      {"a substack whose file is named after winbind is no winbind rule (its own file is edited)",
       {"auth [success=2 default=ignore] pam_unix.so", "auth substack pam_winbind_stack", "auth requisite pam_deny.so",
        "auth required pam_permit.so"},
       {"auth [success=2 default=ignore] pam_unix.so", "auth substack pam_winbind_stack", "auth requisite pam_deny.so",
        "auth required pam_permit.so"}},
      {"many-digit counts, and a trailing comment that is not read",
       {"auth [success=10 default=ignore] pam_unix.so # [success=5]", "auth sufficient pam_winbind.so",
        "auth requisite pam_deny.so"},
       // A jump beyond the end fails the stack before and after; its count is left alone.
       {"auth [success=10 default=ignore] pam_unix.so # [success=5]", "#auth sufficient pam_winbind.so",
        "auth requisite pam_deny.so"}},
      {"jumps with the use_first_pass rule on the same line",
       {"auth [success=2 default=ignore] pam_unix.so use_first_pass nullok", "auth optional pam_winbind.so",
        "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=1 default=ignore] pam_unix.so nullok", "#auth optional pam_winbind.so",
        "auth requisite pam_deny.so", "auth required pam_permit.so"}},
  };
}

TEST(PamEdit, JumpsAreLoweredByTheWinbindModulesTheySkip) { expectEdits(jumpCases()); }

TEST(PamEdit, JumpsCountTheRulesThatIncludesSpliceIn) {
  expectEdits({
      {"include of the same type",
       {"auth [success=3 default=ignore] pam_unix.so", "auth optional pam_winbind.so", "auth include extra-auth",
        "auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so"},
       {"auth [success=1 default=ignore] pam_unix.so", "#auth optional pam_winbind.so", "auth include extra-auth",
        "#auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so"}},
      {"@include splices every type",
       {"account [success=2 default=ignore] pam_unix.so", "@include common-extra",
        "account [success=1 default=ignore] pam_winbind.so", "account requisite pam_deny.so"},
       {"account [success=1 default=ignore] pam_unix.so", "@include common-extra",
        "#account [success=1 default=ignore] pam_winbind.so", "account requisite pam_deny.so"}},
      {"include of another type is no barrier",
       {"auth [success=2 default=ignore] pam_unix.so", "account include extra-account",
        "auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so", "auth required pam_permit.so"},
       {"auth [success=1 default=ignore] pam_unix.so", "account include extra-account",
        "#auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so",
        "auth required pam_permit.so"}},
  });
}

TEST(PamEdit, PamConfStacksAreKeptApartByService) {
  expectEdits(
      {{"two services in one file",
        {"login auth [success=2 default=ignore] pam_unix.so nullok",
         "sshd  auth [success=2 default=ignore] pam_unix.so nullok",
         "login auth [success=1 default=ignore] pam_winbind.so", "sshd  auth [success=1 default=ignore] pam_sss.so",
         "LOGIN auth requisite pam_deny.so", "sshd  auth requisite pam_deny.so", "login auth required pam_permit.so",
         "sshd  auth required pam_permit.so"},
        {"login auth [success=1 default=ignore] pam_unix.so nullok",
         "sshd  auth [success=2 default=ignore] pam_unix.so nullok",
         "#login auth [success=1 default=ignore] pam_winbind.so", "sshd  auth [success=1 default=ignore] pam_sss.so",
         "LOGIN auth requisite pam_deny.so", "sshd  auth requisite pam_deny.so", "login auth required pam_permit.so",
         "sshd  auth required pam_permit.so"},
        Layout::PamConf}});
  // Read as a file of /etc/pam.d, the same kind of line has no type PAM knows and no
  // bracketed control, so it holds no jump to lower.
  bool changed = false;
  const Lines asServiceFile =
      pamedit::disableWinbind({"login auth [success=2 default=ignore] pam_unix.so",
                               "login auth optional pam_winbind.so", "login auth requisite pam_deny.so"},
                              Layout::ServiceFile, changed);
  EXPECT_EQ(asServiceFile[0], "login auth [success=2 default=ignore] pam_unix.so");
}

TEST(PamEdit, RhelSystemAuthWithoutJumpsOnlyLosesItsWinbindLines) {
  const Lines in = {
      "#%PAM-1.0",
      "auth        required      pam_env.so",
      "auth        sufficient    pam_unix.so nullok try_first_pass",
      "auth        requisite     pam_succeed_if.so uid >= 1000 quiet_success",
      "auth        sufficient    pam_winbind.so use_first_pass",
      "auth        required      pam_deny.so",
      "",
      "account     required      pam_unix.so broken_shadow",
      "account     sufficient    pam_localuser.so",
      "account     sufficient    pam_succeed_if.so uid < 1000 quiet",
      "account     [default=bad success=ok user_unknown=ignore] pam_winbind.so",
      "account     required      pam_permit.so",
      "",
      "password    sufficient    pam_unix.so sha512 shadow nullok try_first_pass use_authtok",
      "password    sufficient    pam_winbind.so use_authtok",
      "password    required      pam_deny.so",
      "",
      "session     optional      pam_keyinit.so revoke",
      "-session    optional      pam_systemd.so",
      "session     [success=1 default=ignore] pam_succeed_if.so service in crond quiet use_uid",
      "session     required      pam_unix.so",
      "session     optional      pam_winbind.so",
  };
  Lines expected = in;
  for (std::size_t i : {4, 10, 14, 21}) expected[i] = "#" + in[i];
  expectEdits({{"rhel system-auth", in, expected}});
}

// An independent reading of where jumps land, for files of one service without includes: the
// active lines of a type in order, and the line that skipping n of them from a line reaches.
std::string typeOf(const std::string& line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos) return "";
  if (line[at] == '-') ++at;
  std::string type;
  for (; at < line.size() && std::isalpha(static_cast<unsigned char>(line[at])); ++at)
    type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(line[at]))));
  return type;
}

std::size_t landing(const Lines& lines, std::size_t from, unsigned n) {
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t first = lines[i].find_first_not_of(" \t");
    if (first != std::string::npos && lines[i][first] != '#' && typeOf(lines[i]) == typeOf(lines[from]))
      stack.push_back(i);
  }
  std::size_t at = 0;
  while (stack[at] != from) ++at;
  return at + n + 1 < stack.size() ? stack[at + n + 1] : lines.size();
}

// The numeric actions of a line's control by name; "ignore" where a number was is 0.
std::map<std::string, unsigned> numericActions(const std::string& line) {
  std::map<std::string, unsigned> actions;
  const std::size_t open = line.find('['), close = line.find(']');
  if (open == std::string::npos || close == std::string::npos) return actions;
  std::istringstream control(line.substr(open + 1, close - open - 1));
  for (std::string pair; control >> pair;) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const std::string value = pair.substr(equals + 1);
    if (value == "ignore")
      actions[pair.substr(0, equals)] = 0;
    else if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
      actions[pair.substr(0, equals)] = static_cast<unsigned>(std::stoul(value));
  }
  return actions;
}

bool isActive(const Lines& lines, std::size_t i) {
  const std::size_t first = lines[i].find_first_not_of(" \t");
  return first != std::string::npos && lines[i][first] != '#';
}

// Each jump that remains lands on the module it landed on, or on the next one that remains;
// commenting winbind out without lowering the counts would move some of them.
TEST(PamEdit, EveryRemainingJumpLandsWhereItDid) {
  std::set<std::string> movedByCommentingAlone;
  for (const Case& c : jumpCases()) {
    bool changed = false;
    const Lines out = edited(c, changed);
    Lines commentedOnly = c.in;
    for (std::size_t i = 0; i < c.in.size(); ++i)
      if (linetest::contains(c.in[i], "pam_winbind", true)) commentedOnly[i] = "#" + c.in[i];
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!isActive(out, i) || typeOf(out[i]).empty()) continue;
      const auto before = numericActions(c.in[i]);
      const auto after = numericActions(out[i]);
      for (const auto& [name, count] : before) {
        if (count == 0) continue;
        std::size_t expected = landing(c.in, i, count);
        while (expected < out.size() && !(isActive(out, expected) && typeOf(out[expected]) == typeOf(out[i])))
          ++expected;
        ASSERT_EQ(after.count(name), 1u) << c.name << " line " << i;
        EXPECT_EQ(landing(out, i, after.at(name)), expected) << c.name << ": " << name << " of\n" << out[i];
        if (landing(commentedOnly, i, count) != expected) movedByCommentingAlone.insert(c.name);
      }
    }
  }
  for (const char* name : {"debian common-auth", "debian common-account", "debian common-password"})
    EXPECT_EQ(movedByCommentingAlone.count(name), 1u) << name;
  EXPECT_EQ(movedByCommentingAlone.count("debian common-session: the jump does not cross winbind"), 0u);
}

}  // namespace
