// The scope a killed configure run's journal is undone in: the places a configure run changes,
// and nothing a damaged or foreign record names besides.
#include "setup/files/run_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* kind;
  const char* path;
  bool allowed;
};

TEST(RecoveryScope, TakesTheRunsPlacesAndRefusesEverythingElse) {
  const kivo::RunJournal::Scope scope = files::recoveryScope({
      "file:/opt/zenthra/samba/lib/smb.conf",
      "file:/opt/zenthra/samba/private/secrets.tdb",
      "file:/var/quorix/samba/passwd",
      "command:/usr/bin/net",
      // Places no configure run has: a command outside the link directories, kernel trees,
      // a path with "..".
      "command:/etc/passwd",
      "file:/proc/self/root/etc/shadow",
      "file:/var/quorix/../../etc/shadow",
  });
  const Case cases[] = {
      // The fixed places and the names made beside them.
      {"saved", "/etc/nsswitch.conf", true},
      {"absent", "/etc/nsswitch.conf.pre_tessary", true},
      {"template", "/etc/nsswitch.conf.tmp-XXXXXX", true},
      {"saved", "/etc/pam.d/common-auth", true},
      {"absent", "/etc/pam.d/common-auth.pre_tessary", true},
      {"saved", "/etc/quorix/quorix.conf", true},
      {"copied", "/var/lib/pam/auth", true},
      {"directory", "/var/lib/tessary", true},
      {"directory", "/samba-test", true},
      {"mode", "/samba-test", true},
      // The run's own places.
      {"saved", "/opt/zenthra/samba/lib/smb.conf", true},
      {"absent", "/opt/zenthra/samba/lib/smb.conf-ZENTHRA", true},
      {"absent", "/opt/zenthra/samba/lib/smb.conf-2027-01-03-07-15", true},
      {"copied", "/opt/zenthra/samba/private/secrets.tdb", true},
      {"absent", "/var/quorix/samba/passwd", true},
      {"directory", "/var/quorix/samba", true},
      {"directory", "/var/quorix", true},
      {"link", "/usr/bin/net", true},
      {"absent", "/usr/bin/net.pre_tessary", true},
      {"template", "/usr/bin/net.lnk-XXXXXX", true},
      {"divert", "/usr/bin/net", true},
      // Names the run uses only for a moment, whatever is found there being the run's: only
      // its own temporary names.
      {"temporary", "/etc/nsswitch.conf.new", true},
      {"temporary", "/opt/zenthra/samba/lib/smb.conf-ZENTHRA", true},
      {"temporary", "/usr/bin/net.tessary-new", true},
      {"temporary", "/etc/nsswitch.conf.pre_tessary", false},
      {"temporary", "/etc/nsswitch.conf", false},
      {"temporary", "/usr/bin/net", false},
      // Anything else.
      {"absent", "/etc/shadow", false},
      {"saved", "/etc/passwd", false},
      {"template", "/etc/XXXXXX", false},
      {"template", "/etc/pam.d/XXXXXX", false},
      {"template", "/etc/nsswitch.confXXXXXX", false},
      {"absent", "/usr/bin/sudo", false},
      {"absent", "/usr/bin/netcat", false},
      {"absent", "/proc/self/root/etc/shadow", false},
      {"saved", "/etc/../etc/shadow", false},
      {"saved", "etc/nsswitch.conf", false},
      {"mode", "/root", false},
      {"mode", "/etc/pam.d", false},
      {"directory", "/var", false},
      {"directory", "/etc", false},
      {"absent", "/etc/passwd.pre_tessary", false},
      {"saved", "/var/quorix/samba/group", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope(c.kind, c.path), c.allowed) << c.kind << " " << c.path;
}

}  // namespace
