#pragma once
// The programs a run starts and the agent request that change the host, behind one interface:
// the real one runs them; a --check run records what it would run instead; tests make them fail
// on cue. Programs that only answer a question go through it too, so that tests see them.
#include <string>
#include <vector>

#include "support/process.h"

namespace kivo {

class LocalRpcSession;
class Shredder;

class Programs {
 public:
  virtual ~Programs() = default;
  /// Runs a program that changes the host (see runCapture).
  virtual ProcessOutput change(const std::vector<std::string>& argv, const ProcessLimits& limits) = 0;
  /// Runs a program that only reports (see runCapture).
  virtual ProcessOutput ask(const std::vector<std::string>& argv, const ProcessLimits& limits) = 0;
  /// Has the agent set the machine password on session; the agent's result code.
  virtual int setMachinePassword(LocalRpcSession& session, const Shredder& password) = 0;
};

/// The machine's own programs and agent.
Programs& systemPrograms();

/// Asks as the real programs do; records each change as the command line it would run, and
/// answers it as a program that succeeded without a word.
class RecordingPrograms : public Programs {
 public:
  explicit RecordingPrograms(Programs& real) : real_(real) {}
  ProcessOutput change(const std::vector<std::string>& argv, const ProcessLimits& limits) override;
  ProcessOutput ask(const std::vector<std::string>& argv, const ProcessLimits& limits) override;
  int setMachinePassword(LocalRpcSession& session, const Shredder& password) override;
  /// What was not run, in order: command lines, and "set the machine password".
  const std::vector<std::string>& recorded() const { return recorded_; }

 private:
  Programs& real_;
  std::vector<std::string> recorded_;
};

}  // namespace kivo
