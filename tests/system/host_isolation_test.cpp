// The throwaway roots start from a clean host: nothing the machine itself has at the paths
// tessary reads or scans shows through into a sample host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

// What a Debian file server with its own Samba, winbind and agent has, each file marked as the
// machine's so that it is recognised wherever it shows up.
struct MachineFile {
  const char* path;
  const char* content;
  mode_t mode;
};
const MachineFile MACHINE_FILES[] = {
    {"/usr/sbin/smbd", "#!/bin/sh\n# machine's own smbd\necho 'Version 4.17.12-Debian'\n", 0755},
    {"/usr/sbin/winbindd", "#!/bin/sh\n# machine's own winbindd\n", 0755},
    {"/usr/bin/net", "#!/bin/sh\n# machine's own net\n", 0755},
    {"/etc/samba/smb.conf", "# machine's own smb.conf\n[global]\n   security = ads\n", 0644},
    {"/var/lib/samba/winbindd_idmap.tdb", "machine's own idmap database", 0600},
    {"/etc/quorix/quorix.conf", "# machine's own agent configuration\nsamba.base.path: /usr\n", 0644},
    {"/var/quorix/join.json", "{\"machine's own\": true}\n", 0600},
    {"/etc/pam.d/common-auth",
     "# machine's own PAM stack\nauth [success=2 default=ignore] pam_unix.so nullok\n"
     "auth [success=1 default=ignore] pam_winbind.so try_first_pass\nauth requisite pam_deny.so\n"
     "auth required pam_permit.so\n",
     0644},
    {"/etc/pam.d/common-account", "# machine's own PAM stack\naccount required pam_winbind.so\n", 0644},
    {"/etc/nsswitch.conf", "# machine's own\npasswd: files winbind\ngroup: files winbind\n", 0644},
    {"/etc/krb5.conf", "# machine's own\n[libdefaults]\n  default_realm = OTHER.EXAMPLE\n", 0644},
    {"/usr/local/samba/sbin/smbd", "#!/bin/sh\n# machine's own\n", 0755},
};

std::optional<std::string> readOwnFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample file server in a throwaway root, checked against whatever this process's own
// root holds at the machine paths: run on the machine, on a real file server it shows that the
// machine's Samba and agent stay out; run inside the outer root below, it shows the same for
// every file of MACHINE_FILES.
TEST(HostIsolation, SampleHostShowsNothingOfTheMachine) {
  Sandbox sandbox;
  StandInAgent agent(sandbox);
  prepareWinbindHost(sandbox, agent);
  for (const MachineFile& file : MACHINE_FILES) {
    const std::optional<std::string> own = readOwnFile(file.path);
    if (own) {
      EXPECT_NE(sandbox.readFile(file.path), own) << file.path << " shows through";
    }
  }
  EXPECT_FALSE(sandbox.exists("/usr/sbin/smbd"));
  EXPECT_FALSE(sandbox.exists("/etc/samba"));
  EXPECT_FALSE(sandbox.exists("/var/lib/samba"));
  EXPECT_FALSE(sandbox.exists("/etc/pam.d/common-account"));
  EXPECT_FALSE(sandbox.exists("/usr/local/samba"));
  EXPECT_EQ(sandbox.shell("getent passwd root").exitCode, 0);

  const RunResult scan = runTessary(sandbox, {"-o", "-V"});
  EXPECT_EQ(scan.exitCode, 0) << scan.err;
  const RunResult configured = runTessary(sandbox, {"-c"});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_EQ(sandbox.readFile("/usr/bin/net.pre_tessary"), DEBIAN_NET);
  EXPECT_FALSE(sandbox.exists("/usr/sbin/smbd.pre_tessary"));
}

std::string ownExecutable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The harness run on a machine that is a winbind file server: an outer throwaway root gets the
// machine's files, and the test above runs inside it.
TEST(HostIsolation, HarnessOnAWinbindFileServer) {
  Sandbox machine;
  for (const MachineFile& file : MACHINE_FILES) machine.writeFile(file.path, file.content, file.mode);
  // An overlay cannot have its upper layer on an overlay: the inner roots' layers go to a tmpfs
  // of their own, mounted where it hides nothing (the checkout may lie under /tmp).
  const std::string layers = "/run/tessary-inner-roots";
  ASSERT_EQ(machine.shell("mkdir -p " + layers + " && mount -t tmpfs -o mode=0700 tmpfs " + layers).exitCode, 0);

  const RunResult inner =
      machine.run({"/usr/bin/env", std::string(Sandbox::TMPDIR_VARIABLE) + "=" + layers, ownExecutable(),
                   "--gtest_filter=HostIsolation.SampleHostShowsNothingOfTheMachine"},
                  0, std::chrono::seconds(120));
  EXPECT_EQ(inner.exitCode, 0) << inner.out << inner.err;
  EXPECT_TRUE(containsText(inner.out, "[  PASSED  ] 1 test.")) << inner.out;
  // The outer root itself still has every machine file: the inner run hid them only from its own root.
  for (const MachineFile& file : MACHINE_FILES) EXPECT_EQ(machine.readFile(file.path), file.content) << file.path;
}

}  // namespace
