#include "domain_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifndef AGENT_DC_TOOL
#error "AGENT_DC_TOOL must name tests/dc/dc_directory.py"
#endif

namespace quorix_standin {
namespace {

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit in time
  std::string out, err;
};

// Runs the tool with input on its standard input, within a minute.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<char*> argv;
  std::vector<std::string> all = {"/usr/bin/python3", AGENT_DC_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small: it fits the pipe, so it is written whole before anything is read.
  [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  ToolRun run;
  std::string* sinks[] = {&run.out, &run.err};
  int fds[] = {out[0], err[0]};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (fds[0] < 0 && fds[1] < 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

[[noreturn]] void toolFailed(const std::string& what, const ToolRun& run) {
  const std::string status = run.status < 0 ? "did not finish" : "exit status " + std::to_string(run.status);
  throw std::runtime_error(what + " failed (" + status + "): " + run.err);
}

}  // namespace

std::string DomainController::exportLdif() const {
  const ToolRun run = runTool({url, adminPasswordFile, "export"}, "");
  if (run.status != 0) toolFailed("reading the directory of " + url, run);
  return run.out;
}

int DomainController::setPassword(const std::string& account, const std::string& password) const {
  std::string input = password + "\n";
  const ToolRun run = runTool({url, adminPasswordFile, "setpassword", account}, input);
  ::explicit_bzero(input.data(), input.size());
  if (run.status != 0) toolFailed("setting the password of " + account + " at " + url, run);
  try {
    return std::stoi(run.out);
  } catch (const std::exception&) {
    toolFailed("reading the key version of " + account, run);
  }
}

}  // namespace quorix_standin
