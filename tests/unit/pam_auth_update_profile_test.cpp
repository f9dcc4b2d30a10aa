// pam-auth-update's reading of its profiles and state: the lines a profile has it write into the
// common files, and the profiles its state names, as libpam-runtime 1.5's pam-auth-update reads
// them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "setup/sysconf/pam_auth_update_merge.h"

namespace {

using Lines = std::vector<std::string>;

TEST(PamAuthUpdateProfile, TheLinesWrittenAreThoseOfTypesPlacedInABlock) {
  struct Case {
    const char* name;
    const char* profile;
    Lines lines;
    bool byDefault;
  };
  const Case cases[] = {
      {"every type, with its first-line variant",
       "Name: Winbind\nDefault: yes\nPriority: 192\nAuth-Type: Primary\nAuth:\n"
       "\t[success=end default=ignore]\tpam_winbind.so try_first_pass\nAuth-Initial:\n"
       "\t[success=end default=ignore]\tpam_winbind.so\nAccount-Type: Primary\nAccount:\n\trequired pam_winbind.so\n"
       "Session-Type: Additional\nSession:\n\toptional\tpam_winbind.so\n",
       {"auth\t[success=end default=ignore]\tpam_winbind.so try_first_pass",
        "auth\t[success=end default=ignore]\tpam_winbind.so", "account\trequired pam_winbind.so",
        "session\toptional\tpam_winbind.so"},
       true},
      {"a value on the field's own line, continued, blanks trimmed",
       "Default: no\nAuth-Type: Additional\nAuth: optional pam_cap.so\n   required   pam_env.so  \n\n",
       {"auth\toptional pam_cap.so", "auth\trequired   pam_env.so"},
       false},
      {"a type without a block, or an unknown one, is not written",
       "Auth:\n\trequired pam_winbind.so\nAccount-Type: primary\nAccount:\n\trequired pam_winbind.so\n"
       "Password-Type: Primary \nPassword:\n\trequired pam_winbind.so\n",
       {},
       false},
      {"Auth-Final is read as Auth",
       "Auth-Type: Primary\nAuth-Final:\n\trequired pam_winbind.so\n",
       {"auth\trequired pam_winbind.so"},
       false},
      {"the non-interactive session's own lines count only when sessions are interactive only",
       "Session-Interactive-Only: yes\nSession-Type: Additional\nSession:\n\toptional pam_systemd.so\n"
       "Session-noninteractive-Type: Additional\nSession-noninteractive:\n\toptional pam_winbind.so\n",
       {"session\toptional pam_systemd.so", "session\toptional pam_winbind.so"},
       false},
      {"without, they are the session's",
       "Session-Type: Additional\nSession:\n\toptional pam_systemd.so\n"
       "Session-noninteractive-Type: Additional\nSession-noninteractive:\n\toptional pam_winbind.so\n",
       {"session\toptional pam_systemd.so"},
       false},
      {"a field name needs a blank or the line's end after its colon",
       "Auth-Type: Primary\nAuth:\n\trequired pam_unix.so\nkrb5:ccache pam_winbind.so\n",
       {"auth\trequired pam_unix.so", "auth\tkrb5:ccache pam_winbind.so"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pamauthupdate::Profile profile = pamauthupdate::parseProfile(c.profile);
    EXPECT_EQ(profile.lines, c.lines);
    EXPECT_EQ(profile.byDefault, c.byDefault);
  }
}

TEST(PamAuthUpdateProfile, TheStateNamesEachProfileBeforeItsLines) {
  const auto saved = pamauthupdate::savedProfiles(
      "stray\nModule: unix\n[success=end default=ignore]\tpam_unix.so nullok\nModule: corp wb\n"
      "[success=end default=ignore]\tpam_winbind.so\nrequired pam_env.so\nModule: null\n");
  const std::vector<std::pair<std::string, Lines>> expected = {
      {"unix", {"[success=end default=ignore]\tpam_unix.so nullok"}},
      {"corp wb", {"[success=end default=ignore]\tpam_winbind.so", "required pam_env.so"}},
      {"null", {}}};
  EXPECT_EQ(saved, expected);
}

TEST(PamAuthUpdateProfile, OnlyPlainNamesArePassedOn) {
  for (const char* name : {"winbind", "corp-winbind", "sssd.v2", "a_b+c"})
    EXPECT_TRUE(pamauthupdate::isPlainProfileName(name)) << name;
  for (const char* name : {"", "--force", "-x", ".", "..", "../etc", "a b", "a,b", "a\nb", "caf\xc3\xa9"})
    EXPECT_FALSE(pamauthupdate::isPlainProfileName(name)) << name;
}

}  // namespace
