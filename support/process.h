#pragma once
// Running a helper program and capturing its standard output, bounded in time and size.
#include <chrono>
#include <string>
#include <vector>

namespace kivo {

struct ProcessLimits {
  std::chrono::milliseconds timeout{10000};
  std::size_t maxOutput = 4 * 1024 * 1024;
};

struct ProcessOutput {
  bool started = false;    // the program could be executed
  bool exited = false;     // it ended by itself (not killed by us or by a signal)
  int exitStatus = -1;     // its exit status when exited
  bool timedOut = false;   // killed because the time limit passed
  bool truncated = false;  // killed because it wrote more than the output cap
  std::string out;         // what it wrote to standard output, at most maxOutput bytes
};

/// Runs argv[0] (an absolute path) with argv, no shell, an environment of PATH and LC_ALL=C
/// only, standard input and error on /dev/null. The program and everything it started in its
/// process group are killed when it outlives the limits or once it has ended.
ProcessOutput runCapture(const std::vector<std::string>& argv, const ProcessLimits& limits = {});

}  // namespace kivo
