#include "tests/system/domain_controller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tessary_test {
namespace {

const char* const TEMPLATE = TESSARY_DC_TEMPLATE;  // in the build directory
const char* const TOOLS = TESSARY_DC_TOOLS;        // tests/dc
const std::string SAMPLE = std::string(TESSARY_TEST_DATA_DIR) + "/sample-domain.ldif";
const char* const DOMAIN_SID = "S-1-5-21-1004336348-1177238915-682003330";
// Inside a controller's root.
const char* const DC_DIR = "/srv/dc";
const std::string DC_CONF = std::string(DC_DIR) + "/etc/smb.conf";
// The machine's Samba programs a controller runs (its packages are hidden from throwaway roots).
const std::vector<std::string> PROGRAMS = {"/usr/sbin/samba", "/usr/sbin/smbd", "/usr/sbin/winbindd"};
constexpr int START_SECONDS = 60;

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool onMachine(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// How the sample domain is provisioned.
std::vector<std::string> provisioning() {
  return {"/usr/bin/samba-tool", "domain", "provision", "--realm=EXAMPLE.COM", "--domain=EXAMPLE", "--server-role=dc",
          "--use-rfc2307", "--dns-backend=NONE", "--host-name=DC1", "--host-ip=127.0.0.1",
          std::string("--adminpass=") + TestDomainController::ADMIN_PASSWORD, std::string("--domain-sid=") + DOMAIN_SID,
          std::string("--targetdir=") + DC_DIR,
          // No DNS here, and one controller: no DNS server or updates, nothing to replicate.
          "--option=server services = s3fs, rpc, nbt, wrepl, ldap, cldap, kdc, winbindd", "--option=interfaces = lo",
          "--option=bind interfaces only = yes"};
}

// What the template is made from: the Samba that provisions it, how, the sample and the loader.
std::string templateStamp(const Sandbox& sandbox) {
  const RunResult version = sandbox.run({"/usr/bin/samba-tool", "--version"});
  std::string made = readHostFile(SAMPLE) + readHostFile(std::string(TOOLS) + "/load_sample_domain.py");
  for (const std::string& argument : provisioning()) made += argument + "\n";
  return version.out + "sample " + std::to_string(std::hash<std::string>()(made)) + "\n";
}

void check(const RunResult& r, const std::string& what) {
  if (r.exitCode != 0)
    throw std::runtime_error(what + " failed (" + std::to_string(r.exitCode) + "): " + r.out + r.err);
}

// Provisions the sample domain at DC_DIR in a throwaway root and copies it to the template.
void provisionTemplate() {
  Sandbox sandbox;
  const std::string stamp = templateStamp(sandbox);
  if (readHostFile(std::string(TEMPLATE) + "/stamp") == stamp) return;
  check(sandbox.run(provisioning(), 0, std::chrono::seconds(300)), "samba-tool domain provision");
  check(sandbox.run({"/usr/bin/python3", std::string(TOOLS) + "/load_sample_domain.py", DC_CONF, SAMPLE}, 0,
                    std::chrono::seconds(120)),
        "loading the sample domain");
  sandbox.writeFile(std::string(DC_DIR) + "/stamp", stamp);
  // What the provisioning wrote is in the root's upper layer.
  const std::string made = sandbox.tempDir() + "/up" + DC_DIR;
  const std::string fresh = std::string(TEMPLATE) + ".new";
  const std::string command = "rm -rf '" + fresh + "' '" + TEMPLATE + "' && cp -a '" + made + "' '" + fresh +
                              "' && mv '" + fresh + "' '" + TEMPLATE + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot copy the provisioned domain to " + fresh);
}

}  // namespace

std::string TestDomainController::unavailable() {
  for (const std::string& program : PROGRAMS)
    if (!onMachine(program)) return program + " is missing: run scripts/setup-deps.sh (Samba's AD DC)";
  if (!onMachine("/usr/share/samba/setup")) return "samba-ad-provision is missing: run scripts/setup-deps.sh";
  return "";
}

void TestDomainController::provision() {
  const std::string why = unavailable();
  if (!why.empty()) throw std::runtime_error(why);
  // One process provisions; the others wait for it and find the template made.
  const std::string lockPath = std::string(TEMPLATE) + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
  try {
    provisionTemplate();
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
}

namespace {
SandboxOptions controllerRoot() {
  SandboxOptions options;
  options.ownNetwork = true;
  options.machinePrograms = PROGRAMS;
  return options;
}
}  // namespace

TestDomainController::TestDomainController() : sandbox_(controllerRoot()) {
  provision();
  sandbox_.writeFile("/etc/hosts", std::string("127.0.0.1\tlocalhost ") + HOST_NAME + " dc1\n");
  check(sandbox_.run({"/bin/cp", "-a", TEMPLATE, DC_DIR}), "copying the provisioned domain");
  samba_ = sandbox_.spawn({"/usr/sbin/samba", "--foreground", "--no-process-group", "--debug-stdout", "-s", DC_CONF});
  // LDAP, Kerberos and SMB (for the secure channel) answer once Samba has started them all.
  const std::string wait = "for i in $(seq " + std::to_string(START_SECONDS * 10) +
                           "); do (exec 3<>/dev/tcp/127.0.0.1/389 && exec 4<>/dev/tcp/127.0.0.1/88 && "
                           "exec 5<>/dev/tcp/127.0.0.1/445) 2>/dev/null && exit 0; sleep 0.1; done; exit 1";
  const RunResult ready = sandbox_.run({"/bin/bash", "-c", wait}, 0, std::chrono::seconds(START_SECONDS + 10));
  if (ready.exitCode != 0) throw std::runtime_error("the domain controller did not start: " + output());
}

TestDomainController::~TestDomainController() {
  if (samba_ > 0) sandbox_.stop(samba_);
}

void TestDomainController::serve(Sandbox& member) const {
  member.joinNetworkOf(sandbox_);
  const std::string hosts = member.readFile("/etc/hosts").value_or("");
  member.writeFile("/etc/hosts", hosts + "127.0.0.1\t" + HOST_NAME + " dc1\n");
}

void TestDomainController::configureMember(Sandbox& member) {
  member.makeDir(MEMBER_STATE, 0755);
  member.writeFile(MEMBER_CONF, std::string("[global]\n"
                                            "   workgroup = EXAMPLE\n"
                                            "   realm = EXAMPLE.COM\n"
                                            "   netbios name = FILESRV\n"
                                            "   security = ads\n"
                                            "   password server = ") +
                                    HOST_NAME +
                                    "\n"
                                    "   name resolve order = host\n"
                                    "   kerberos method = secrets only\n"
                                    "   private dir = /opt/zenthra/samba/private\n"
                                    "   lock directory = " +
                                    MEMBER_STATE + "\n   state directory = " + MEMBER_STATE +
                                    "\n   cache directory = " + MEMBER_STATE +
                                    "\n"
                                    "   idmap config * : backend = tdb\n"
                                    "   idmap config * : range = 20000-29999\n"
                                    "   template homedir = /home/%D/%U\n"
                                    "   template shell = /bin/bash\n");
}

int TestDomainController::keyVersion(const std::string& account) const {
  const RunResult r = sandbox_.run({"/usr/bin/python3", "-c",
                                    "import sys, ldb\n"
                                    "from samba.auth import system_session\n"
                                    "from samba.param import LoadParm\n"
                                    "from samba.samdb import SamDB\n"
                                    "lp = LoadParm(); lp.load(sys.argv[1])\n"
                                    "db = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)\n"
                                    "m = db.search(base=db.domain_dn(), expression='(sAMAccountName=%s)' % "
                                    "ldb.binary_encode(sys.argv[2]), attrs=['msDS-KeyVersionNumber'])\n"
                                    "print(int(m[0]['msDS-KeyVersionNumber'][0]))\n",
                                    DC_CONF, account});
  check(r, "reading the key version of " + account);
  return std::stoi(r.out);
}

std::string TestDomainController::output() const { return samba_ > 0 ? sandbox_.spawnOutput(samba_) : ""; }

}  // namespace tessary_test
