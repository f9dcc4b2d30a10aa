// The demo: a sample file server in a throwaway root (stand-in agent serving a sample
// domain, stand-in Samba 3.0 tree, stand-in agent components), and tessary run on it.
#include <iostream>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/system/standin_host.h"

namespace {

using namespace tessary_test;

int show(const Sandbox& sandbox, const std::vector<std::string>& args) {
  std::string line = "$ tessary";
  std::vector<std::string> argv = {TESSARY_BINARY};
  for (const std::string& arg : args) {
    line += " " + arg;
    argv.push_back(arg);
  }
  std::cout << line << '\n' << std::flush;
  const RunResult r = sandbox.run(argv);
  std::cout << r.out;
  std::cout << r.err;
  std::cout << "(exit code " << r.exitCode << ")\n\n" << std::flush;
  return r.exitCode;
}

}  // namespace

int main() {
  try {
    Sandbox sandbox;
    StandInAgent agent(sandbox);
    prepareJoinedHost(sandbox, agent, "samba.version: 3.0.28a\n");
    std::cout << "Sample host 'filesrv' joined to EXAMPLE.COM, stand-in agent running, Samba 3.0.28a under "
                 "/opt/zenthra/samba (all inside a throwaway root).\n\n";
    show(sandbox, {"-i"});
    show(sandbox, {"-V", "-s"});
    agent.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "demo: " << e.what() << '\n';
    return 1;
  }
}
