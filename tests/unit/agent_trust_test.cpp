// Whether an agent socket is trusted: what leads to it, who owns it and who listens on it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "support/agent.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

constexpr uid_t OTHER_USER = 1000;

// A socket file at path, bound by this process; with listenAs, a child process listens on it as
// that user until the test ends. Without, nobody listens.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path, uid_t listenAs = 0, bool listen = false) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path);
    if (!listen) return;
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
      char byte = 0;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(listenAs, listenAs, listenAs) != 0 ||
          ::setresuid(listenAs, listenAs, listenAs) != 0 || ::listen(fd_, 4) != 0 || ::write(ready[1], "r", 1) != 1)
        ::_exit(1);
      ::close(stop_[1]);
      while (::read(stop_[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop_[0]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the listener did not start");
  }
  ~SocketFile() {
    if (child_ > 0) {
      ::close(stop_[1]);
      ::waitpid(child_, nullptr, 0);
    }
    ::close(fd_);
  }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  pid_t child_ = -1;
};

void makeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot make " + path);
}

void makeLink(const std::string& target, const std::string& path, uid_t owner = 0) {
  if (::symlink(target.c_str(), path.c_str()) != 0 || ::lchown(path.c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot link " + path);
}

TEST(AgentTrust, SocketPathsOthersCouldHaveChangedAreNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  struct Case {
    const char* name;
    // Lays what the case needs under the scratch directory s; returns the path to check.
    std::function<std::string(const std::string& s, std::vector<std::unique_ptr<SocketFile>>& sockets)> lay;
    const char* reason;    // "@" stands for the scratch directory; "" when trusted
    const char* resolved;  // the path to connect to, when trusted
  };
  using Sockets = std::vector<std::unique_ptr<SocketFile>>;
  const auto socketIn = [](const std::string& dir, mode_t mode, uid_t owner, Sockets& sockets) {
    makeDir(dir, mode, owner);
    sockets.push_back(std::make_unique<SocketFile>(dir + "/daemon"));
    return dir + "/daemon";
  };
  const Case cases[] = {
      {"root's socket in root's directory",
       [&](const std::string& s, Sockets& k) { return socketIn(s + "/q", 0755, 0, k); }, "", "@/q/daemon"},
      {"directory others may write to",
       [&](const std::string& s, Sockets& k) { return socketIn(s + "/q", 0777, 0, k); },
       "@/q can be written by users other than its owner", ""},
      {"sticky directory others may add to",
       [&](const std::string& s, Sockets& k) { return socketIn(s + "/q", 01777, 0, k); },
       "@/q can be written by users other than root, sticky bit or not", ""},
      {"sticky directory its group may add to",
       [&](const std::string& s, Sockets& k) { return socketIn(s + "/q", 01770, 0, k); },
       "@/q can be written by users other than root, sticky bit or not", ""},
      {"directory of another user",
       [&](const std::string& s, Sockets& k) { return socketIn(s + "/q", 0755, OTHER_USER, k); },
       "@/q belongs to uid 1000", ""},
      {"socket of another user",
       [&](const std::string& s, Sockets& k) {
         const std::string path = socketIn(s + "/q", 0755, 0, k);
         if (::lchown(path.c_str(), OTHER_USER, OTHER_USER) != 0) throw std::runtime_error("lchown");
         return path;
       },
       "@/q/daemon belongs to uid 1000", ""},
      {"a file, not a socket",
       [&](const std::string& s, Sockets&) {
         makeDir(s + "/q", 0755);
         if (::close(::creat((s + "/q/daemon").c_str(), 0644)) != 0) throw std::runtime_error("creat");
         return s + "/q/daemon";
       },
       "@/q/daemon is not a socket", ""},
      {"root's link to root's socket",
       [&](const std::string& s, Sockets& k) {
         socketIn(s + "/real", 0755, 0, k);
         makeDir(s + "/q", 0755);
         makeLink("../real/daemon", s + "/q/daemon");
         return s + "/q/daemon";
       },
       "", "@/real/daemon"},
      {"link to a socket in a sticky directory others may add to",
       [&](const std::string& s, Sockets& k) {
         socketIn(s + "/open", 01777, 0, k);
         makeDir(s + "/q", 0755);
         makeLink(s + "/open/daemon", s + "/q/daemon");
         return s + "/q/daemon";
       },
       "@/open can be written by users other than root, sticky bit or not", ""},
      {"link placed by another user in a sticky directory",
       [&](const std::string& s, Sockets& k) {
         socketIn(s + "/real", 0755, 0, k);
         makeDir(s + "/open", 01777);
         makeLink(s + "/real/daemon", s + "/open/daemon", OTHER_USER);
         return s + "/open/daemon";
       },
       "@/open/daemon is a symbolic link placed by uid 1000 in @/open", ""},
      {"directory on the way others may write to",
       [&](const std::string& s, Sockets& k) {
         makeDir(s + "/open", 0777);
         return socketIn(s + "/open/q", 0755, 0, k);
       },
       "@/open can be written by users other than its owner", ""},
  };
  const auto withScratch = [](std::string text, const std::string& s) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + s.size()))
      text.replace(at, 1, s);
    return text;
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    Sockets sockets;
    const std::string path = c.lay(scratch.path(), sockets);
    std::string resolved;
    EXPECT_EQ(kivo::agentSocketDistrust(path, resolved), withScratch(c.reason, scratch.path())) << c.name;
    if (*c.reason == '\0') {
      EXPECT_EQ(resolved, withScratch(c.resolved, scratch.path())) << c.name;
    }
  }
}

TEST(AgentTrust, MissingSocketIsAnUnreachableAgent) {
  ScratchDir scratch;
  std::string resolved;
  try {
    kivo::agentSocketDistrust(scratch / "daemon", resolved);
    FAIL() << "no exception";
  } catch (const kivo::IOException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot reach the agent at " + (scratch / "daemon") + ": No such file or directory");
  }
}

TEST(AgentTrust, OnlyRootListeningIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  const struct {
    uid_t listener;
    const char* reason;
  } cases[] = {{0, ""}, {OTHER_USER, "the peer is uid 1000, not root"}};
  for (const auto& c : cases) {
    ScratchDir scratch;
    SocketFile socket(scratch / "daemon", c.listener, true);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (scratch / "daemon").c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.listener;
    EXPECT_EQ(kivo::agentPeerDistrust(client), c.reason) << c.listener;
    ::close(client);
  }
}

}  // namespace
