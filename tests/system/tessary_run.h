#pragma once
// Runs the built tessary inside a throwaway root.
#include <sstream>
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

/// Runs the operation driver (one SambaSetup operation) with args after its program name.
inline RunResult runOperationDriver(const Sandbox& sandbox, std::vector<std::string> args, uid_t uid = 0) {
  args.insert(args.begin(), TESSARY_OPERATION_DRIVER);
  return sandbox.run(args, uid);
}

/// The lines of text, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// The permission bits of what path names inside the root.
inline mode_t modeOf(const Sandbox& sandbox, const std::string& path) { return sandbox.statOf(path).st_mode & 07777; }

inline bool containsText(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace tessary_test
