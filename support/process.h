#pragma once
// Running a helper program and capturing its standard output, bounded in time and size.
#include <chrono>
#include <string>
#include <vector>

namespace kivo {

struct ProcessLimits {
  ProcessLimits(std::chrono::milliseconds time = std::chrono::seconds(10), std::size_t output = 4 * 1024 * 1024)
      : timeout(time), maxOutput(output) {}
  std::chrono::milliseconds timeout;
  std::size_t maxOutput;
  /// Settings ("NAME=value") the program gets besides PATH and LC_ALL=C.
  std::vector<std::string> environment;
  /// Standard error goes where standard output goes (into ProcessOutput::out), not to /dev/null.
  bool captureErrors = false;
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
/// and the limits' settings only, standard input (and unless captured, standard error) on
/// /dev/null. The program and everything it started in its
/// process group are killed when it outlives the limits or once it has ended.
ProcessOutput runCapture(const std::vector<std::string>& argv, const ProcessLimits& limits = {});

/// What a program wrote, on one line: its lines trimmed and joined with a space, at most 300
/// characters.
std::string outputOnOneLine(const std::string& output);

/// A run that went wrong in words: why it did not start or end, else what it wrote (on one
/// line), else its exit status.
std::string describeRun(const ProcessOutput& run);

}  // namespace kivo
