#include "tests/system/standin_host.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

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

void StandInAgent::start(const std::string& snapshotLdif, const std::vector<std::string>& extraArgs) {
  sandbox_.writeFile("/srv/domain.ldif", snapshotLdif.empty()
                                             ? readHostFile(std::string(TESSARY_TEST_DATA_DIR) + "/sample-domain.ldif")
                                             : snapshotLdif);
  std::vector<std::string> args = {TESSARY_AGENT_STANDIN, "serve", "--snapshot", "/srv/domain.ldif"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = sandbox_.spawn(args);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sandbox_.spawnOutput(pid_).find("ready") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("stand-in agent did not start: " + sandbox_.spawnOutput(pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
