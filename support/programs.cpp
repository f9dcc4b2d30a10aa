#include "support/programs.h"

#include "support/agent.h"

namespace kivo {

namespace {

class SystemPrograms : public Programs {
 public:
  ProcessOutput change(const std::vector<std::string>& argv, const ProcessLimits& limits) override {
    return runCapture(argv, limits);
  }
  ProcessOutput ask(const std::vector<std::string>& argv, const ProcessLimits& limits) override {
    return runCapture(argv, limits);
  }
  int setMachinePassword(LocalRpcSession& session, const Shredder& password) override {
    return session.setMachinePassword(password);
  }
};

}  // namespace

Programs& systemPrograms() {
  static SystemPrograms programs;
  return programs;
}

ProcessOutput RecordingPrograms::change(const std::vector<std::string>& argv, const ProcessLimits&) {
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
  recorded_.push_back(line);
  ProcessOutput output;
  output.started = output.exited = true;
  output.exitStatus = 0;
  return output;
}

ProcessOutput RecordingPrograms::ask(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  return real_.ask(argv, limits);
}

int RecordingPrograms::setMachinePassword(LocalRpcSession&, const Shredder&) {
  recorded_.emplace_back("set the machine password");
  return 0;
}

}  // namespace kivo
