#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/files.h"
#include "support/system_error.h"

namespace kivo {
namespace {

using Clock = std::chrono::steady_clock;

// The argument and environment vectors are built before the fork: the child of a process that
// may have threads only calls what is safe after fork.
struct ChildArguments {
  std::vector<char*> args;
  std::vector<char*> env;
};

ChildArguments childArguments(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char locale[] = "LC_ALL=C";
  ChildArguments child;
  for (const std::string& arg : argv) child.args.push_back(const_cast<char*>(arg.c_str()));
  child.args.push_back(nullptr);
  child.env = {path, locale};
  for (const std::string& setting : limits.environment) child.env.push_back(const_cast<char*>(setting.c_str()));
  child.env.push_back(nullptr);
  return child;
}

[[noreturn]] void execChild(ChildArguments& child, int outFd, bool captureErrors) {
  ::setpgid(0, 0);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(captureErrors ? outFd : devNull, 2) < 0)
    ::_exit(127);
  ::execve(child.args[0], child.args.data(), child.env.data());
  ::_exit(127);
}

// Reads the child's output until it closes the pipe, the cap is reached or time runs out.
void collectOutput(int fd, const ProcessLimits& limits, ProcessOutput& result) {
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      return;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) KIVO_THROW_ERRNO("%s", "Cannot wait for helper program output");
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::size_t room = limits.maxOutput - result.out.size();
    if (static_cast<std::size_t>(n) > room) {
      result.out.append(buffer, room);
      result.truncated = true;
      return;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Waits for the child (killing it when the deadline passes), then kills whatever is left in
// its process group. The unreaped child keeps the group's ID reserved until that kill is done.
int reapChild(pid_t pid, Clock::time_point deadline, bool killNow) {
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid) break;
    if (waited < 0 && errno != EINTR) break;
    if (killNow || Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killNow = false;
      continue;
    }
    ::usleep(2000);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ProcessOutput runCapture(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  ProcessOutput result;
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) return result;
  int fds[2];
  ChildArguments child = childArguments(argv, limits);
  if (::pipe2(fds, O_CLOEXEC) != 0) KIVO_THROW_ERRNO("%s", "Cannot create a pipe for a helper program");
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) KIVO_THROW_ERRNO("Cannot start %s", argv[0].c_str());
  if (pid == 0) execChild(child, writeEnd.get(), limits.captureErrors);
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race harmlessly
  writeEnd.reset();

  const Clock::time_point started = Clock::now();
  collectOutput(readEnd.get(), limits, result);
  readEnd.reset();
  const int status = reapChild(pid, started + limits.timeout, result.timedOut || result.truncated);
  result.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127 && result.out.empty());
  result.exited = WIFEXITED(status) && !result.timedOut && !result.truncated;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string outputOnOneLine(const std::string& output) {
  std::string text;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::size_t first = output.find_first_not_of(" \t\r", start);
    if (first < end) {
      const std::size_t last = output.find_last_not_of(" \t\r", end - 1);
      text += (text.empty() ? "" : " ") + output.substr(first, last + 1 - first);
    }
    start = end + 1;
  }
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::string describeRun(const ProcessOutput& run) {
  if (!run.started) return "it could not be started";
  if (run.timedOut) return "it did not finish in time";
  const std::string said = outputOnOneLine(run.out);
  if (!said.empty()) return said;
  return run.exited ? "exit status " + std::to_string(run.exitStatus) : "it was killed";
}

}  // namespace kivo
