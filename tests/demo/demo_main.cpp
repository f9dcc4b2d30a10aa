// The demo: a file server that used winbind, in a throwaway root (stand-in agent serving a
// sample domain, stand-in Samba 3.0 tree, stand-in agent components), configured with
// tessary -c, shown, and restored with tessary -r. Nothing on the machine itself changes.
// With --with-dc the agent serves a real domain controller (Samba's AD DC for the sample
// domain, in a throwaway root of its own) instead of the sample's snapshot, and the demo ends
// with Samba 4's own word on the member's join.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/system/domain_controller.h"
#include "tests/system/standin_host.h"

namespace {

using namespace tessary_test;

void heading(const std::string& text) { std::cout << "\n==== " << text << " ====\n" << std::flush; }

int tessary(const Sandbox& sandbox, const std::vector<std::string>& args) {
  std::string line = "$ tessary";
  std::vector<std::string> argv = {TESSARY_BINARY};
  for (const std::string& arg : args) {
    line += " " + arg;
    argv.push_back(arg);
  }
  std::cout << line << '\n' << std::flush;
  const RunResult r = sandbox.run(argv);
  std::cout << r.out << r.err << "(exit code " << r.exitCode << ")\n" << std::flush;
  return r.exitCode;
}

void show(const Sandbox& sandbox, const std::string& script) {
  std::cout << "$ " << script << '\n' << sandbox.shell(script).out << std::flush;
}

// Samba 4's net as the member, checking the join with the secrets tessary and the agent left.
void showJoin(Sandbox& sandbox) {
  TestDomainController::configureMember(sandbox);
  const std::string net = Sandbox::peer("net") + " -s " + TestDomainController::MEMBER_CONF;
  show(sandbox, net + " rpc testjoin -S " + TestDomainController::HOST_NAME + " 2>&1");
  show(sandbox, net + " ads testjoin 2>&1");
}

const char* const CHANGED_FILES[] = {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/opt/zenthra/samba/lib/smb.conf",
                                     "/etc/quorix/quorix.conf"};

}  // namespace

int main(int argc, char** argv) {
  const bool withDc = argc == 2 && std::string(argv[1]) == "--with-dc";
  if (argc > 1 && !withDc) {
    std::cerr << "usage: tessary_demo [--with-dc]\n";
    return 2;
  }
  try {
    std::unique_ptr<TestDomainController> dc;
    if (withDc) {
      std::cout << "Starting Samba's AD DC for EXAMPLE.COM (dc1.example.com) in a throwaway root with a loopback "
                   "network of its own...\n"
                << std::flush;
      dc = std::make_unique<TestDomainController>();
    }
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    if (dc) {
      dc->serve(sandbox);
      agent.useDomainController(TestDomainController::URL, TestDomainController::ADMIN_PASSWORD);
    }
    prepareWinbindHost(sandbox, agent);
    std::cout << "Sample host 'filesrv' joined to EXAMPLE.COM by the stand-in agent; winbind in NSS and PAM, "
                 "winbind's idmap database, an administrator's smb.conf, Samba 3.0.28a under /opt/zenthra/samba, "
                 "a stand-in for Debian's net at /usr/bin/net.\n"
                 "Everything below happens inside a throwaway root laid on a clean slate: none of this "
                 "machine's own Samba, agent, PAM or NSS files are seen in it.\n";
    for (const char* file : CHANGED_FILES)
      sandbox.shell(std::string("mkdir -p /root/before && cp ") + file + " /root/before/$(echo " + file + " | tr / _)");

    heading("preview: what a configure run would change (nothing is changed)");
    if (tessary(sandbox, {"--check", "-V"}) != 185) return 1;

    heading("configure");
    if (tessary(sandbox, {"-c", "-V"}) != 0) return 1;

    heading("preview again: nothing is pending");
    if (tessary(sandbox, {"--check"}) != 0) return 1;

    heading("the interop report, as JSON");
    if (tessary(sandbox, {"-i", "--json"}) != 0) return 1;

    heading("what changed");
    show(sandbox, "diff -u /root/before/_etc_nsswitch.conf /etc/nsswitch.conf");
    show(sandbox, "diff -u /root/before/_etc_pam.d_common-auth /etc/pam.d/common-auth");
    show(sandbox, "diff -u /root/before/_opt_zenthra_samba_lib_smb.conf /opt/zenthra/samba/lib/smb.conf");
    show(sandbox, "diff -u /root/before/_etc_quorix_quorix.conf /etc/quorix/quorix.conf");
    show(sandbox, "cat /var/quorix/samba/passwd /var/quorix/samba/group");
    show(sandbox, "ls -l /usr/sbin/smbd /usr/sbin/nmbd /usr/bin/smbclient /usr/bin/net /usr/bin/net.pre_tessary");
    show(sandbox, "tdbdump /opt/zenthra/samba/private/secrets.tdb");

    heading("restore");
    tessary(sandbox, {"-r", "-V"});
    for (const char* file : CHANGED_FILES) {
      show(sandbox, std::string("cmp /root/before/$(echo ") + file + " | tr / _) " + file + " && echo '" + file +
                        " is as it was'");
    }
    if (dc) {
      heading("the domain controller's word on the join: Samba 4's net as the member");
      showJoin(sandbox);
    }
    agent.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "demo: " << e.what() << '\n';
    return 1;
  }
}
