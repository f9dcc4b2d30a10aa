#pragma once
// Programs for tests: every question is answered as by a program that found nothing (exit
// status 1, no output), every change succeeds without anything being run, and the n-th call of
// any kind fails on cue: a program that exits 2 with a complaint, or an agent request refused.
#include <string>
#include <vector>

#include "support/process.h"
#include "support/programs.h"

namespace tessary_test {

class FakePrograms : public kivo::Programs {
 public:
  /// The n-th call (from 1) fails.
  void failAt(int n) { failAt_ = n; }
  /// Whether the failure planned with failAt happened.
  bool failed() const { return fired_; }
  /// The programs run or asked, by path, and "setMachinePassword", in order.
  std::vector<std::string> calls;

  kivo::ProcessOutput change(const std::vector<std::string>& argv, const kivo::ProcessLimits&) override {
    return answer(argv, 0);
  }
  kivo::ProcessOutput ask(const std::vector<std::string>& argv, const kivo::ProcessLimits&) override {
    return answer(argv, 1);
  }
  int setMachinePassword(kivo::LocalRpcSession&, const kivo::Shredder&) override {
    calls.emplace_back("setMachinePassword");
    return failsNow() ? 5 : 0;
  }

 private:
  int failAt_ = 0;
  int count_ = 0;
  bool fired_ = false;

  bool failsNow() {
    if (++count_ != failAt_) return false;
    fired_ = true;
    return true;
  }
  kivo::ProcessOutput answer(const std::vector<std::string>& argv, int status) {
    calls.push_back(argv.empty() ? std::string() : argv[0]);
    kivo::ProcessOutput output;
    output.started = output.exited = true;
    output.exitStatus = status;
    if (failsNow()) {
      output.exitStatus = 2;
      output.out = "failed on purpose";
    }
    return output;
  }
};

}  // namespace tessary_test
