#include "tests/system/standin_host.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/sandbox/stand_in_samba.h"

namespace tessary_test {
namespace {

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void layAgentComponents(Sandbox& sandbox, const std::string& libDir, const AgentComponents& components) {
  const std::string built = TESSARY_STANDIN_MODULES_DIR;
  if (!components.velapi.empty())
    sandbox.writeFile("/usr/share/quorix/lib/" + components.velapiFileName,
                      readHostFile(built + "/" + components.velapi + "/libvelapi.so"), 0755);
  if (!components.qrx.empty())
    sandbox.writeFile(libDir + "/idmap/" + components.qrxFileName,
                      readHostFile(built + "/" + components.qrx + "/qrx.so"), 0755);
}

StandInAgent::~StandInAgent() {
  try {
    stop();
  } catch (...) {
  }
}

void StandInAgent::join(const std::vector<std::string>& extra) {
  // The salt is the realm, the service and the host name run together, as the agent keeps it.
  std::vector<std::string> args = {
      TESSARY_AGENT_STANDIN, "join",          "--domain", "example.com", "--host",
      "filesrv.example.com", "--ntlm-domain", "EXAMPLE",  "--salt",      "EXAMPLE.COMhostfilesrv.example.com"};
  for (const std::string& setting : extra) {
    args.push_back("--set");
    args.push_back(setting);
  }
  const RunResult r = sandbox_.run(args);
  if (r.exitCode != 0) throw std::runtime_error("stand-in agent join failed: " + r.err);
}

std::string sampleDomainLdif() { return readHostFile(std::string(TESSARY_TEST_DATA_DIR) + "/sample-domain.ldif"); }

void StandInAgent::start(const std::string& snapshotLdif, const std::vector<std::string>& extraArgs) {
  if (snapshotLdif.empty() && !dcUrl_.empty()) return startAgainst(dcUrl_, dcAdminPassword_, extraArgs);
  sandbox_.writeFile("/srv/domain.ldif", snapshotLdif.empty() ? sampleDomainLdif() : snapshotLdif);
  std::vector<std::string> args = {TESSARY_AGENT_STANDIN, "serve", "--snapshot", "/srv/domain.ldif"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = sandbox_.spawn(args);
  sandbox_.waitForOutput(pid_, "ready", 20, "stand-in agent");
}

void StandInAgent::startAgainst(const std::string& url, const std::string& adminPassword,
                                const std::vector<std::string>& extraArgs) {
  sandbox_.writeFile("/srv/dc-admin-password", adminPassword + "\n", 0600);
  std::vector<std::string> args = {TESSARY_AGENT_STANDIN,   "serve", "--dc", url, "--dc-admin-password-file",
                                   "/srv/dc-admin-password"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = sandbox_.spawn(args);
  sandbox_.waitForOutput(pid_, "ready", 60, "stand-in agent");
}

void StandInAgent::stop() {
  if (pid_ < 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  sandbox_.stop(pid);
}

void prepareJoinedHost(Sandbox& sandbox, StandInAgent& agent, const std::string& agentConfig) {
  StandInSamba samba;
  samba.smbConf = "[global]\n   workgroup = EXAMPLE\n   realm = EXAMPLE.COM\n   netbios name = FILESRV\n";
  samba.layInto(sandbox);
  layAgentComponents(sandbox);
  sandbox.writeFile("/etc/quorix/quorix.conf", agentConfig);
  agent.join();
  agent.start();
}

}  // namespace tessary_test

#include <fcntl.h>

#include "support/libtdb.h"
#include "tests/unit/scratch_dir.h"

namespace tessary_test {

const char* const WINBIND_NSSWITCH =
    "# /etc/nsswitch.conf\n"
    "passwd:         files winbind\n"
    "group:          files winbind\n"
    "shadow:         files\n"
    "hosts:          files dns\n"
    "netgroup:       nis\n";

const char* const WINBIND_COMMON_AUTH =
    "# here are the per-package modules (the \"Primary\" block)\n"
    "auth\t[success=2 default=ignore]\tpam_unix.so nullok\n"
    "auth\t[success=1 default=ignore]\tpam_winbind.so krb5_auth krb5_ccache_type=FILE cached_login try_first_pass\n"
    "auth\trequisite\t\t\tpam_deny.so\n"
    "auth\trequired\t\t\tpam_permit.so\n";

const char* const DEBIAN_NET = "#!/bin/sh\n# Test stand-in for Debian's net (samba-common-bin 4.17).\necho net 4.17\n";

const char* const ADMIN_SMB_CONF =
    "# Samba configuration of filesrv\n"
    "[global]\n"
    "   workgroup = EXAMPLE\n"
    "   realm = EXAMPLE.COM\n"
    "   netbios name = FILESRV\n"
    "   security = ads\n"
    "   idmap uid = 10000-20000\n"
    "   idmap gid = 10000-20000\n"
    "   template shell = /bin/bash\n"
    "\n"
    "[projects]\n"
    "   path = /srv/projects\n"
    "   read only = no\n"
    "\n"
    "[samba-test]\n"
    "   path = /tmp\n";

namespace {
const char* const DOMAIN_SID = "S-1-5-21-1004336348-1177238915-682003330";
}  // namespace

std::string sampleSid(int rid) { return std::string(DOMAIN_SID) + "-" + std::to_string(rid); }

std::vector<TdbRecord> winbindRecords(const std::vector<std::pair<std::string, std::string>>& mappings,
                                      unsigned highWaterMark) {
  const auto text = [](const std::string& s) { return s + std::string(1, '\0'); };
  std::string mark(4, '\0');
  for (std::size_t i = 0; i < mark.size(); ++i) mark[i] = static_cast<char>(highWaterMark >> (8 * i) & 0xff);
  std::vector<TdbRecord> records = {
      {text("IDMAP_VERSION"), std::string("\x02\0\0\0", 4)}, {text("USER HWM"), mark}, {text("GROUP HWM"), mark}};
  for (const auto& [id, sid] : mappings) {
    records.emplace_back(text(id), text(sid));
    records.emplace_back(text(sid), text(id));
  }
  return records;
}

std::string tdbImage(const std::vector<TdbRecord>& records) {
  const ScratchDir dir;
  const std::string path = dir / "image.tdb";
  {
    kivo::LibTdbSo db("");
    if (db.open(path, O_RDWR | O_CREAT, 0600) != 0) throw std::runtime_error("cannot create " + path);
    for (const TdbRecord& r : records)
      if (db.write(r.first, r.second.data(), r.second.size()) != 0) throw std::runtime_error("cannot write " + path);
  }
  return readHostFile(path);
}

const char* const RESTORED_FILES[3] = {"/etc/nsswitch.conf", "/etc/pam.d/common-auth", "/etc/quorix/quorix.conf"};

std::string temporaryKind(const std::string& path) {
  auto endsWith = [&path](const std::string& end) {
    return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
  };
  if (endsWith(".new")) return "<file>.new";
  if (endsWith(".tessary-new")) return "<command>.tessary-new";
  if (endsWith("-ZENTHRA")) return "smb.conf-ZENTHRA";
  if (path.find(".tmp-") != std::string::npos) return "<file>.tmp-XXXXXX";
  if (path.compare(0, 19, "/etc/pam.conf.temp.") == 0) return "/etc/pam.conf.temp.XXXXXX";
  return "";
}

void writeIdmapDatabase(Sandbox& sandbox, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& mappings) {
  sandbox.writeFile(path, tdbImage(winbindRecords(mappings, 30000)), 0600);
}

void prepareWinbindHost(Sandbox& sandbox, StandInAgent& agent) {
  StandInSamba samba;
  samba.smbConf = ADMIN_SMB_CONF;
  samba.layInto(sandbox);
  sandbox.writeFile("/usr/bin/net", DEBIAN_NET, 0755);
  layAgentComponents(sandbox);
  sandbox.writeFile("/etc/quorix/quorix.conf", "# Quorix agent configuration\nlog.level: 1\n", 0644);
  sandbox.writeFile("/etc/nsswitch.conf", WINBIND_NSSWITCH, 0644);
  sandbox.writeFile("/etc/pam.d/common-auth", WINBIND_COMMON_AUTH, 0644);
  sandbox.writeFile("/etc/krb5.conf",
                    "[libdefaults]\n  default_realm = EXAMPLE.COM\n"
                    "  permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 rc4-hmac\n");
  const std::string sid = DOMAIN_SID;
  writeIdmapDatabase(sandbox, "/opt/zenthra/samba/var/locks/winbindd_idmap.tdb",
                     {{"UID 10001", sid + "-1104"},
                      {"UID 10002", sid + "-1106"},
                      {"UID 10003", sid + "-1107"},
                      {"GID 10000", sid + "-513"},
                      {"GID 10001", sid + "-1108"},
                      {"GID 10002", sid + "-1109"}});
  for (const auto& [user, uid] :
       std::vector<std::pair<std::string, std::string>>{{"jdoe", "10001"}, {"asmith", "10002"}, {"bwayne", "10003"}}) {
    sandbox.makeDir("/home/EXAMPLE/" + user, 0700);
    sandbox.run({"/bin/chown", uid + ":" + uid, "/home/EXAMPLE/" + user});
  }
  agent.join();
  agent.start();
}

std::optional<std::set<std::string>> secretsRecords(const Sandbox& sandbox, const std::string& path,
                                                    std::string& failure) {
  if (!sandbox.exists(path)) return std::nullopt;
  const RunResult dump = sandbox.run({"/usr/bin/tdbdump", path});
  if (dump.exitCode != 0) {
    failure = "tdbdump " + path + " failed (" + std::to_string(dump.exitCode) + "): " + dump.err;
    return std::nullopt;
  }
  std::set<std::string> records;
  std::istringstream lines(dump.out);
  std::string record;
  bool varies = false;
  for (std::string line; std::getline(lines, line);) {
    // The agent's machine account records hold a new password and the time of each change.
    if (line.rfind("key(", 0) == 0)
      varies = line.find("\"SECRETS/MACHINE_PASSWORD/") != std::string::npos ||
               line.find("\"SECRETS/MACHINE_LAST_CHANGE_TIME/") != std::string::npos;
    if (varies && line.rfind("data(", 0) == 0) line = line.substr(0, line.find(')') + 1) + " = (the agent's, varies)";
    record += line + "\n";
    if (line == "}") records.insert(std::exchange(record, ""));
  }
  return records;
}

std::string describeSecrets(const Sandbox& sandbox, const std::string& path) {
  std::string failure;
  const auto records = secretsRecords(sandbox, path, failure);
  if (!records) return sandbox.exists(path) ? "unreadable: " + failure : "absent";
  std::ostringstream text;
  text << std::oct << (sandbox.statOf(path).st_mode & 07777) << " tdb";
  for (const std::string& record : *records) text << " " << record;
  return text.str();
}

bool makeReadOnly(Sandbox& sandbox, const std::string& dir) {
  const RunResult laid = sandbox.shell("cp -a " + dir + " /run/read-only-copy && mount -t tmpfs tmpfs " + dir +
                                       " && cp -a /run/read-only-copy/. " + dir + "/ && mount -o remount,ro " + dir +
                                       " && rm -rf /run/read-only-copy");
  return laid.exitCode == 0;
}

std::string describePath(const Sandbox& sandbox, const std::string& path) {
  if (!sandbox.exists(path)) return "absent";
  const struct stat st = sandbox.statOf(path);
  std::ostringstream text;
  text << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
  if (S_ISLNK(st.st_mode)) {
    text << "link -> " << sandbox.linkTarget(path).value_or("");
  } else if (S_ISDIR(st.st_mode)) {
    text << "directory";
  } else if (S_ISREG(st.st_mode)) {
    const std::string content = sandbox.readFile(path).value_or("");
    if (content.size() <= 2048 && content.find('\0') == std::string::npos)
      text << "file \"" << content << "\"";
    else
      text << "file of " << content.size() << " bytes, hash " << std::hash<std::string>()(content);
  } else {
    text << "special file";
  }
  return text.str();
}

}  // namespace tessary_test
