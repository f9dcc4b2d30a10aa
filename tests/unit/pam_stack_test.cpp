// libpam's reading of PAM stacks, and the winbind edit decided on it.
#include "setup/sysconf/pam_stack.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_edit.h"

namespace {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, Lines>;

pamstack::Tree treeOf(const Files& files, bool pamConf = false) {
  pamstack::Tree tree;
  tree.pamConf = pamConf;
  for (const auto& [name, lines] : files) tree.files[name] = pamstack::parse(lines, pamConf);
  return tree;
}

// "+" or "-" for the right password, a wrong one and an unknown user, in that order, for one
// type of a service, with unknown modules taken to succeed (0), fail (1) or be ignored (2).
std::string verdicts(const pamstack::Tree& tree, const std::string& service, int type, int assumption = 0) {
  const pamstack::Outcome o = pamstack::outcomeOf(tree, service);
  std::string out;
  for (int login = 0; login < pamstack::LOGIN_COUNT; ++login)
    out += o[pamstack::outcomeIndex(assumption, login, type)] ? '+' : '-';
  return out;
}

const Lines DEBIAN_AUTH = {
    "auth\t[success=2 default=ignore]\tpam_unix.so nullok",
    "auth\t[success=1 default=ignore]\tpam_winbind.so krb5_auth krb5_ccache_type=FILE cached_login try_first_pass",
    "auth\trequisite\t\t\tpam_deny.so", "auth\trequired\t\t\tpam_permit.so"};

TEST(PamStack, LoginsAsLibpamDecidesThem) {
  struct Case {
    const char* name;
    Files files;
    std::string service;
    int type;
    int assumption;
    std::string expected;
  };
  const Case cases[] = {
      {"Debian with winbind", {{"login", DEBIAN_AUTH}}, "login", pamstack::AUTH, 0, "+--"},
      {"a rule continued over two lines",
       {{"login",
         {"auth [success=1 \\", "   default=ignore] pam_unix.so \\", "  nullok", "auth requisite pam_deny.so",
          "auth required pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+--"},
      {"a comment line inside a continuation is skipped: the head joins the next line",
       {{"login", {"auth required \\", "# a note", "   pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+++"},
      {"only the second line of a continued winbind rule commented out: the head swallows pam_deny, the jump of "
       "pam_unix now overshoots",
       {{"login",
         {"auth [success=2 default=ignore] pam_unix.so", "auth [success=1 default=ignore] \\",
          "#   pam_winbind.so try_first_pass", "auth requisite pam_deny.so", "auth required pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       1,
       "-++"},
      {"'#' ends the line wherever it stands",
       {{"login",
         {"auth [success=1 default=ignore] pam_unix.so nullok # pam_winbind was tried first",
          "auth requisite pam_deny.so", "auth required pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+--"},
      {"a rule of an illegal type fails its stack",
       {{"login", {"   pam_winbind.so try_first_pass", "auth required pam_unix.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "---"},
      {"'-' before the type only silences load errors",
       {{"login", {"-auth sufficient pam_unix.so", "auth required pam_deny.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+--"},
      {"SUSE: pam_winbind required after a sufficient pam_unix",
       {{"common-auth-pc",
         {"auth required pam_env.so", "-auth optional pam_gnome_keyring.so",
          "auth sufficient pam_unix.so try_first_pass", "auth required pam_winbind.so use_first_pass"}},
        {"login", {"auth include common-auth-pc"}}},
       "login",
       pamstack::AUTH,
       0,
       "+--"},
      {"a jump counts the rules an include splices in",
       {{"login",
         {"auth [success=3 default=ignore] pam_unix.so", "auth include extra", "auth requisite pam_deny.so",
          "auth required pam_permit.so"}},
        {"extra", {"auth optional pam_permit.so", "auth optional pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+--"},
      {"a substack is one rule to a jump",
       {{"login",
         {"auth [success=1 default=ignore] pam_unix.so", "auth substack extra", "auth required pam_permit.so"}},
        {"extra", {"auth requisite pam_deny.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+--"},
      {"a missing include is a failing rule",
       {{"login", {"auth include nowhere", "auth sufficient pam_unix.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "---"},
      {"a service without rules of a type takes other's",
       {{"login", {"auth required pam_unix.so"}}, {"other", {"account required pam_deny.so"}}},
       "login",
       pamstack::ACCOUNT,
       0,
       "---"},
      {"a service file that does not exist takes other's",
       {{"other", {"auth required pam_unix.so"}}},
       "sshd",
       pamstack::AUTH,
       0,
       "+--"},
      {"pam_unix waiting for a password nobody asked for fails",
       {{"login", {"auth required pam_unix.so use_first_pass"}}},
       "login",
       pamstack::AUTH,
       0,
       "---"},
      {"a service only the vendor directory holds is read from there",
       {{"/usr/lib/pam.d/login", {"auth required pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+++"},
      {"a service of /etc/pam.d hides the vendor file of the same name",
       {{"login", {"auth required pam_deny.so"}}, {"/usr/lib/pam.d/login", {"auth required pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "---"},
      {"a relative include /etc/pam.d lacks is found in the vendor directory",
       {{"login", {"auth include common-auth"}}, {"/usr/lib/pam.d/common-auth", {"auth required pam_permit.so"}}},
       "login",
       pamstack::AUTH,
       0,
       "+++"},
      {"an absolute include is read wherever it lies",
       {{"vpn", {"auth include /etc/security/pam-local/ad-auth"}},
        {"/etc/security/pam-local/ad-auth", {"auth required pam_permit.so"}}},
       "vpn",
       pamstack::AUTH,
       0,
       "+++"},
      {"an absolute include into /etc/pam.d is that directory's file",
       {{"vpn", {"auth substack /etc/pam.d/extra"}}, {"extra", {"auth required pam_permit.so"}}},
       "vpn",
       pamstack::AUTH,
       0,
       "+++"},
      {"winbind answers as for a user it does not know",
       {{"login", {"account [user_unknown=ignore default=bad] pam_winbind.so", "account required pam_unix.so"}}},
       "login",
       pamstack::ACCOUNT,
       0,
       "++-"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdicts(treeOf(c.files), c.service, c.type, c.assumption), c.expected) << c.name;

  const pamstack::Tree conf =
      treeOf({{"pam.conf", {"login auth required pam_unix.so", "other auth required pam_deny.so"}}}, true);
  EXPECT_EQ(verdicts(conf, "login", pamstack::AUTH), "+--");
  EXPECT_EQ(verdicts(conf, "sshd", pamstack::AUTH), "---");

  // From /etc/pam.conf an absolute include is read as a service file; a relative one names a
  // file of the PAM directories, which are not there.
  pamstack::Tree included = treeOf({{"pam.conf",
                                     {"login auth include /etc/security/ad-auth", "sshd auth include ad-auth",
                                      "other auth required pam_permit.so"}}},
                                   true);
  included.files["/etc/security/ad-auth"] = pamstack::parse({"auth required pam_unix.so"}, false);
  EXPECT_EQ(verdicts(included, "login", pamstack::AUTH), "+--");
  EXPECT_EQ(verdicts(included, "sshd", pamstack::AUTH), "---");
  EXPECT_EQ(included.services(), (std::vector<std::string>{"login", "other", "sshd"}));

  const pamstack::Tree both = treeOf(
      {{"login", {}}, {"/usr/lib/pam.d/login", {}}, {"/usr/lib/pam.d/passwd", {}}, {"/etc/security/ad-auth", {}}});
  EXPECT_EQ(both.services(), (std::vector<std::string>{"login", "other", "passwd"}));
}

// The edit of one file of a configuration, and what libpam then decides for every service.
struct EditCase {
  const char* name;
  Files files;
  std::string file;
  Lines expected;  // empty: refused
};

void expectEdit(const EditCase& c) {
  const pamstack::Tree tree = treeOf(c.files);
  const pamedit::Result r = pamedit::disableWinbind(tree, tree, c.file, c.files.at(c.file));
  if (c.expected.empty()) {
    EXPECT_EQ(r.kind, pamedit::Result::REFUSED) << c.name << "\n" << linetest::joinLines(r.lines);
    return;
  }
  ASSERT_EQ(r.kind, pamedit::Result::EDITED) << c.name;
  EXPECT_EQ(linetest::joinLines(r.lines), linetest::joinLines(c.expected)) << c.name;
  pamstack::Tree after = tree;
  after.files[c.file] = pamstack::parse(r.lines, false);
  EXPECT_FALSE(pamedit::usesWinbind(r.lines, pamedit::Layout::ServiceFile)) << c.name;
  for (const std::string& service : tree.services())
    for (int type = 0; type < pamstack::TYPE_COUNT; ++type)
      for (int assumption = 0; assumption < pamstack::ASSUMPTIONS; ++assumption) {
        const std::string before = verdicts(tree, service, type, assumption);
        const std::string now = verdicts(after, service, type, assumption);
        // Wrong passwords and unknown users stay out; the right password stays in.
        EXPECT_TRUE((before[0] == '-' || now[0] == '+') && now.substr(1) == before.substr(1))
            << c.name << ": " << service << " type " << type << " " << before << " -> " << now;
      }
}

TEST(PamEdit, WinbindRulesGoWithoutChangingWhoLogsIn) {
  const EditCase cases[] = {
      {"a continued rule with pam_winbind on its second line is commented out whole",
       {{"login",
         {"auth [success=2 default=ignore] pam_unix.so", "auth [success=1 default=ignore] \\",
          "   pam_winbind.so try_first_pass", "auth requisite pam_deny.so", "auth required pam_permit.so"}}},
       "login",
       {"auth [success=1 default=ignore] pam_unix.so", "#auth [success=1 default=ignore] \\",
        "#   pam_winbind.so try_first_pass", "auth requisite pam_deny.so", "auth required pam_permit.so"}},
      {"a continued rule with pam_winbind on its first line is commented out whole",
       {{"login",
         {"auth [success=2 default=ignore] pam_unix.so", "auth [success=1 default=ignore] pam_winbind.so \\",
          "   try_first_pass", "auth requisite pam_deny.so", "auth required pam_permit.so"}}},
       "login",
       {"auth [success=1 default=ignore] pam_unix.so", "#auth [success=1 default=ignore] pam_winbind.so \\",
        "#   try_first_pass", "auth requisite pam_deny.so", "auth required pam_permit.so"}},
      {"SUSE: a required pam_winbind gives its place to pam_deny",
       {{"common-auth-pc",
         {"auth required pam_env.so", "-auth optional pam_gnome_keyring.so",
          "auth sufficient pam_unix.so try_first_pass", "auth required pam_winbind.so use_first_pass"}},
        {"login",
         {"auth [user_unknown=ignore success=ok ignore=ignore default=bad] pam_securetty.so",
          "auth include common-auth-pc"}}},
       "common-auth-pc",
       {"auth required pam_env.so", "-auth optional pam_gnome_keyring.so", "auth sufficient pam_unix.so try_first_pass",
        "#auth required pam_winbind.so use_first_pass", "auth\trequired\tpam_deny.so\t# in place of pam_winbind"}},
      {"a jump across an include counts what it splices in",
       {{"login",
         {"auth [success=3 default=ignore] pam_unix.so", "auth include extra",
          "auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so",
          "auth required pam_permit.so"}},
        {"extra", {"auth optional pam_permit.so"}}},
       "login",
       {"auth [success=2 default=ignore] pam_unix.so", "auth include extra",
        "#auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so",
        "auth required pam_permit.so"}},
      {"a trailing comment naming winbind is no winbind rule",
       {{"login",
         {"auth [success=2 default=ignore] pam_unix.so nullok  # pam_winbind was tried first",
          "auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so",
          "auth required pam_permit.so"}}},
       "login",
       {"auth [success=1 default=ignore] pam_unix.so nullok  # pam_winbind was tried first",
        "#auth [success=1 default=ignore] pam_winbind.so", "auth requisite pam_deny.so",
        "auth required pam_permit.so"}},
      {"a vendor service with a positive result before its include keeps refusing a wrong password",
       {{"/usr/lib/pam.d/login", {"auth optional pam_permit.so", "auth include common-auth"}},
        {"common-auth", {"auth sufficient pam_unix.so", "auth required pam_winbind.so use_first_pass"}}},
       "common-auth",
       {"auth sufficient pam_unix.so", "#auth required pam_winbind.so use_first_pass",
        "auth\trequired\tpam_deny.so\t# in place of pam_winbind"}},
      {"a service whose only auth rule is winbind keeps refusing rather than running other's",
       {{"samba", {"auth required pam_winbind.so", "account required pam_unix.so"}},
        {"other", {"auth required pam_unix.so", "account required pam_unix.so"}}},
       "samba",
       {"#auth required pam_winbind.so", "auth\trequired\tpam_deny.so\t# in place of pam_winbind",
        "account required pam_unix.so"}},
      {"a file outside /etc/pam.d that an include reaches is edited like any",
       {{"vpn", {"auth include /etc/security/pam-local/ad-auth"}},
        {"/etc/security/pam-local/ad-auth",
         {"auth [success=1 default=ignore] pam_winbind.so", "auth required pam_unix.so"}}},
       "/etc/security/pam-local/ad-auth",
       {"#auth [success=1 default=ignore] pam_winbind.so", "auth required pam_unix.so"}},
      {"a trailing comment naming pam_unix takes no option from another module",
       {{"login",
         {"auth sufficient pam_unix.so nullok", "auth sufficient pam_winbind.so use_first_pass",
          "-auth [success=1 default=ignore] pam_krb5.so use_first_pass # after pam_unix", "auth requisite pam_deny.so",
          "auth required pam_permit.so"}}},
       "login",
       {"auth sufficient pam_unix.so nullok", "#auth sufficient pam_winbind.so use_first_pass",
        "-auth [success=1 default=ignore] pam_krb5.so use_first_pass # after pam_unix", "auth requisite pam_deny.so",
        "auth required pam_permit.so"}},
      {"no edit keeps the logins: winbind's answer jumps over pam_deny",
       {{"login",
         {"auth [user_unknown=1 default=die] pam_winbind.so", "auth requisite pam_deny.so",
          "auth required pam_unix.so"}}},
       "login",
       {}},
  };
  for (const EditCase& c : cases) expectEdit(c);
}

}  // namespace
