#pragma once
// Runs the built tessary inside a throwaway root.
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace tessary_test {

inline RunResult runTessary(const Sandbox& sandbox, std::vector<std::string> args, uid_t uid = 0) {
  args.insert(args.begin(), TESSARY_BINARY);
  return sandbox.run(args, uid);
}

/// The agent configuration file of the sandbox host.
inline void writeAgentConfig(Sandbox& sandbox, const std::string& text) {
  sandbox.writeFile("/etc/quorix/quorix.conf", text, 0644);
}

inline bool containsText(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace tessary_test
