#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "setup/system_paths.h"

#ifndef TESSARY_SANDBOX_BIND
#define TESSARY_SANDBOX_BIND ""
#endif

namespace tessary_test {
namespace {

constexpr const char* kTmpName = "tessary-sandbox.";
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::size_t kOutputCap = 8u << 20;

[[noreturn]] void fail(const std::string& call, const std::string& path) {
  const int e = errno;
  throw std::runtime_error("sandbox: " + call + (path.empty() ? "" : " " + path) + ": " + std::strerror(e));
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> splitList(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = std::min(s.find(sep, start), s.size());
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The components of an absolute sandbox path; ".." is refused because the
// helpers resolve step by step and must never climb above the sandbox root.
std::vector<std::string> components(const std::string& path) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("sandbox: path must be absolute: '" + path + "'");
  std::vector<std::string> parts;
  for (auto& p : splitList(path, '/')) {
    if (p == "..") throw std::invalid_argument("sandbox: '..' not allowed in '" + path + "'");
    if (p != ".") parts.push_back(p);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? "/" : "") + parts[i];
  return s.empty() ? "." : s;
}

std::string readAll(int fd, const std::string& what) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", what);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Removes name in the directory dirFd and, for a directory, all it holds, without following
// symlinks and without entering another file system than dev's (a mount point met on the way
// is an error: its content cannot be hidden by removing it). A missing name is no error.
// Returns 0, or -1 with errno set and failed naming the entry that could not be removed.
int removeTree(int dirFd, const std::string& name, dev_t dev, std::string& failed) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    failed = name;
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != dev) {
      failed = name;
      errno = EXDEV;
      return -1;
    }
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      if (fd >= 0) ::close(fd);
      failed = name;
      return -1;
    }
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
    int rc = 0;
    for (const std::string& entry : entries) {
      if (removeTree(::dirfd(dir), entry, dev, failed) != 0) {
        failed = name + "/" + failed;
        rc = -1;
        break;
      }
    }
    const int saved = errno;
    ::closedir(dir);
    errno = saved;
    if (rc != 0) return rc;
  }
  if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    failed = name;
    return -1;
  }
  return 0;
}

// What a forked child reports through its close-on-exec pipe when it fails
// before execve succeeds.
struct ChildReport {
  int stage;
  int err;
};
enum Stage { kSetns, kChroot, kChdir, kDup, kSetgroups, kSetgid, kSetuid, kExec };
const char* const kStageNames[] = {"setns", "chroot", "chdir", "dup2", "setgroups", "setgid", "setuid", "execve"};

// Everything a child needs, prepared before fork so that the child makes
// only system calls.
struct ChildPlan {
  int nsFd = -1;
  int utsFd = -1;
  int netFd = -1;   // a network namespace to join; -1: none
  int rootFd = -1;  // the merged root, opened in the keeper's namespace
  int in = -1, out = -1, err = -1, report = -1;
  uid_t uid = 0;
  std::vector<std::string> candidates;  // executable paths to try in order
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, env;
  std::vector<const char*> candidatePtrs;

  void prepare(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("sandbox: empty argv");
    argvStore = args;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    envStore = {std::string("PATH=") + kPath, "LC_ALL=C", "HOME=/root"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) envStore.push_back(std::string(name) + "=" + v);
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    if (args[0].find('/') != std::string::npos) {
      candidates.push_back(args[0]);
    } else {
      for (auto& dir : splitList(kPath, ':')) candidates.push_back(dir + "/" + args[0]);
    }
    for (auto& c : candidates) candidatePtrs.push_back(c.c_str());
  }
};

[[noreturn]] void childFail(int reportFd, Stage stage) {
  const ChildReport r{stage, errno};
  [[maybe_unused]] const ssize_t n = ::write(reportFd, &r, sizeof r);
  ::_exit(127);
}

// Runs in the forked child: joins the sandbox and executes the command.
[[noreturn]] void childMain(const ChildPlan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setpgid(0, 0);
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Ignored signals stay ignored across execve; commands expect the defaults.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  if (::setns(p.nsFd, CLONE_NEWNS) != 0 || ::setns(p.utsFd, CLONE_NEWUTS) != 0) childFail(p.report, kSetns);
  if (p.netFd >= 0 && ::setns(p.netFd, CLONE_NEWNET) != 0) childFail(p.report, kSetns);
  // Joining the namespace puts the child at that namespace's own root, the machine's, which
  // need not be the root the sandbox was made from (a sandbox inside a sandbox): the merged
  // root is entered through its descriptor, not by path.
  if (::fchdir(p.rootFd) != 0) childFail(p.report, kChdir);
  if (::chroot(".") != 0) childFail(p.report, kChroot);
  if (::chdir("/") != 0) childFail(p.report, kChdir);
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) childFail(p.report, kDup);
  ::umask(022);
  if (p.uid != 0) {
    const gid_t gid = p.uid;
    if (::setgroups(0, nullptr) != 0) childFail(p.report, kSetgroups);
    if (::setgid(gid) != 0) childFail(p.report, kSetgid);
    if (::setuid(p.uid) != 0) childFail(p.report, kSetuid);
  }
  // Descriptors the test process opened without O_CLOEXEC must not leak in.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  int saved = ENOENT;
  for (const char* c : p.candidatePtrs) {
    ::execve(c, p.argv.data(), p.env.data());
    if (errno == EACCES)
      saved = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      saved = errno;
      break;
    }
  }
  errno = saved;
  childFail(p.report, kExec);
}

void makePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", "");
  r.reset(fds[0]);
  w.reset(fds[1]);
}

// ---- the keeper ----------------------------------------------------------

struct KeeperPlan {
  std::string merged, overlayOptions, syslogSock;
  std::vector<std::string> binds;  // directories on other filesystems than /
  bool ownNetwork = false;
  std::vector<std::string> machinePrograms;
  int ready = -1, keep = -1, devNull = -1;
  pid_t parent = 0;
};

struct KeeperError {
  std::string text;
};

void check(bool ok, const std::string& call, const std::string& path) {
  if (!ok) {
    const int e = errno;
    throw KeeperError{call + " " + path + ": " + std::strerror(e)};
  }
}

void mkdirs(const std::string& path) {
  std::string prefix;
  for (auto& c : splitList(path, '/')) {
    prefix += "/" + c;
    check(::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST, "mkdir", prefix);
  }
}

void touch(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  check(fd >= 0, "create", path);
  ::close(fd);
}

void bindMount(const std::string& src, const std::string& dst, bool recursive) {
  check(::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) == 0,
        "bind mount " + src + " on", dst);
}

void makeReadOnly(const std::string& path) {
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  check(::mount_setattr(AT_FDCWD, path.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0, "mount_setattr read-only",
        path);
}

// The machine's own Samba tools, which tests use to read back what tessary writes, each bound
// read-only at Sandbox::PEER_DIRECTORY/<name> from /usr/bin or /usr/sbin: at their usual paths
// a sample host lays its own commands or none.
void layPeerTools(const std::string& merged) {
  for (const char* tool : Sandbox::PEER_TOOLS) {
    std::string source = std::string("/usr/bin/") + tool;
    if (::access(source.c_str(), X_OK) != 0) source = std::string("/usr/sbin/") + tool;
    if (::access(source.c_str(), X_OK) != 0) continue;
    const std::string target = merged + Sandbox::PEER_DIRECTORY + "/" + tool;
    mkdirs(merged + Sandbox::PEER_DIRECTORY);
    touch(target, 0755);
    bindMount(source, target, false);
    makeReadOnly(target);
  }
}

constexpr decltype(statfs::f_type) kOverlayMagic = 0x794c7630;

// Removes the machine's content at path from the merged view (the overlay records whiteouts
// in its upper layer; the machine is not touched). Only entries on the root's own file
// system are removed: a mount point on the way is an error.
void hide(const std::string& path, dev_t rootDev) {
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    check(errno == ENOENT || errno == ENOTDIR, "open", parent);
    return;
  }
  struct stat st;
  check(::fstat(dir.get(), &st) == 0, "stat", parent);
  if (st.st_dev != rootDev) throw KeeperError{"hide " + path + ": not on the overlay"};
  std::string failed;
  check(removeTree(dir.get(), path.substr(slash + 1), rootDev, failed) == 0, "hide", parent + "/" + failed);
}

// Every fixed path that tessary reads or scans starts out empty, whatever the machine has
// there. Run after chroot; refuses unless the root is the overlay.
void hideHostState() {
  struct statfs fs;
  check(::statfs("/", &fs) == 0, "statfs", "/");
  if (fs.f_type != kOverlayMagic) throw KeeperError{"the root is not the overlay: nothing hidden"};
  struct stat root;
  check(::stat("/", &root) == 0, "stat", "/");
  for (const char* path : syspath::HOST_STATE) hide(path, root.st_dev);
}

// Whether a path (absolute, or relative to / as md5sums has them) names a command: a file right
// in a bin or sbin directory.
bool isCommand(const std::string& path) {
  const std::string absolute = path.rfind('/', 0) == 0 ? path : "/" + path;
  for (const std::string dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (absolute.rfind(dir, 0) == 0 && absolute.size() > dir.size() &&
        absolute.find('/', dir.size()) == std::string::npos)
      return true;
  return false;
}

// Writes a dpkg database file anew without the lines that name a command (for md5sums, the path
// after the checksum); returns the commands it left out.
std::vector<std::string> dropCommands(const std::string& file, bool checksums) {
  std::ifstream in(file);
  if (!in) return {};
  std::string kept;
  std::vector<std::string> dropped;
  for (std::string line; std::getline(in, line);) {
    const std::string path = checksums ? line.substr(std::min(line.size(), line.find("  ") + 2)) : line;
    if (isCommand(path))
      dropped.push_back(path);
    else
      kept += line + "\n";
  }
  if (dropped.empty()) return dropped;
  const std::string temporary = file + ".sandbox";
  {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    check(fd.get() >= 0, "create", temporary);
    check(::write(fd.get(), kept.data(), kept.size()) == static_cast<ssize_t>(kept.size()), "write", temporary);
  }
  check(::rename(temporary.c_str(), file.c_str()) == 0, "rename", file);
  return dropped;
}

// The commands of the machine's Samba packages (Sandbox::HIDDEN_PACKAGES) are not in the root:
// removed from the disk and from the packages' file lists and checksums, so that no package owns
// their paths there. The packages themselves stay installed for dpkg and apt, whose view of the
// system stays whole. Run after hideHostState.
void hidePackages() {
  struct stat root;
  check(::stat("/", &root) == 0, "stat", "/");
  for (const char* package : Sandbox::HIDDEN_PACKAGES) {
    const std::string info = std::string("/var/lib/dpkg/info/") + package;
    for (const std::string& path : dropCommands(info + ".list", false)) hide(path, root.st_dev);
    dropCommands(info + ".md5sums", true);
  }
}

// The loopback interface of a new network namespace is down; it is brought up.
void loopbackUp() {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  check(sock.get() >= 0, "socket", "AF_INET");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  check(::ioctl(sock.get(), SIOCGIFFLAGS, &request) == 0, "SIOCGIFFLAGS", "lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  check(::ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0, "SIOCSIFFLAGS", "lo");
}

void writeNew(const std::string& path, const std::string& content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  check(fd.get() >= 0, "create", path);
  check(::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write", path);
  check(::fchmod(fd.get(), mode) == 0, "chmod", path);
}

// What a freshly installed Debian host has at the hidden paths that every host has: files-only
// NSS, a PAM directory for the sample to fill, and its own name in /etc/hosts.
void layCleanSlate() {
  writeNew("/etc/nsswitch.conf",
           "passwd:         files\n"
           "group:          files\n"
           "shadow:         files\n"
           "gshadow:        files\n"
           "\n"
           "hosts:          files dns\n"
           "networks:       files\n"
           "\n"
           "protocols:      db files\n"
           "services:       db files\n"
           "ethers:         db files\n"
           "rpc:            db files\n"
           "\n"
           "netgroup:       nis\n",
           0644);
  writeNew("/etc/hosts",
           std::string("127.0.0.1\tlocalhost\n127.0.1.1\t") + Sandbox::HOST_NAME + ".example.com\t" +
               Sandbox::HOST_NAME + "\n::1\tlocalhost ip6-localhost ip6-loopback\n",
           0644);
  check(::mkdir("/etc/pam.d", 0755) == 0 && ::chmod("/etc/pam.d", 0755) == 0, "mkdir", "/etc/pam.d");
}

void buildRoot(const KeeperPlan& p) {
  check(::unshare(CLONE_NEWNS | CLONE_NEWUTS | (p.ownNetwork ? CLONE_NEWNET : 0)) == 0, "unshare",
        "CLONE_NEWNS | CLONE_NEWUTS");
  if (p.ownNetwork) loopbackUp();
  // Every sandbox is the same host, so tests need not depend on the machine's name.
  check(::sethostname(Sandbox::HOST_NAME, std::strlen(Sandbox::HOST_NAME)) == 0, "sethostname", Sandbox::HOST_NAME);
  // Private first, so nothing mounted below propagates back to the machine.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make private", "/");
  check(::mount("overlay", p.merged.c_str(), "overlay", 0, p.overlayOptions.c_str()) == 0,
        "mount overlay (" + p.overlayOptions + ") on", p.merged);

  const std::string proc = p.merged + "/proc", sys = p.merged + "/sys", dev = p.merged + "/dev";
  bindMount("/proc", proc, true);
  // The kernel's tunables are the machine's own: readable, not writable
  // (a kernel may lack either entry).
  for (const char* entry : {"/sys", "/sysrq-trigger"}) {
    if (::access((proc + entry).c_str(), F_OK) != 0) continue;
    bindMount(proc + entry, proc + entry, false);
    makeReadOnly(proc + entry);
  }
  bindMount("/sys", sys, true);
  makeReadOnly(sys);

  check(::mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=1m") == 0, "mount tmpfs on", dev);
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    touch(dev + "/" + node, 0666);
    bindMount(std::string("/dev/") + node, dev + "/" + node, false);
  }
  check(::mkdir((dev + "/shm").c_str(), 01777) == 0, "mkdir", dev + "/shm");
  check(::mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0, "mount tmpfs on",
        dev + "/shm");
  check(::mkdir((dev + "/pts").c_str(), 0755) == 0, "mkdir", dev + "/pts");
  const std::pair<const char*, const char*> links[] = {{"fd", "/proc/self/fd"},
                                                       {"stdin", "/proc/self/fd/0"},
                                                       {"stdout", "/proc/self/fd/1"},
                                                       {"stderr", "/proc/self/fd/2"}};
  for (auto& [name, target] : links)
    check(::symlink(target, (dev + "/" + name).c_str()) == 0, "symlink", dev + "/" + name);
  touch(dev + "/log", 0666);
  bindMount(p.syslogSock, dev + "/log", false);

  for (auto& dir : p.binds) {
    const std::string dst = p.merged + dir;
    mkdirs(dst);
    bindMount(dir, dst, true);
    makeReadOnly(dst);
  }

  layPeerTools(p.merged);
  // Opened on the machine, bound once the root has hidden what is at their paths.
  std::vector<Fd> programs;
  for (const std::string& program : p.machinePrograms) {
    programs.emplace_back(::open(program.c_str(), O_PATH | O_CLOEXEC));
    check(programs.back().get() >= 0, "open", program);
  }

  check(::chroot(p.merged.c_str()) == 0, "chroot", p.merged);
  check(::chdir("/") == 0, "chdir", "/");
  hideHostState();
  hidePackages();
  layCleanSlate();
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::string& path = p.machinePrograms[i];
    mkdirs(path.substr(0, path.rfind('/')));
    touch(path, 0755);
    bindMount("/proc/self/fd/" + std::to_string(programs[i].get()), path, false);
    makeReadOnly(path);
  }
}

[[noreturn]] void keeperMain(const KeeperPlan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) ::_exit(1);
  // The keeper outlives nothing it should not hold: only its two pipes stay.
  ::dup2(p.devNull, 0);
  ::dup2(p.devNull, 1);
  ::dup2(p.devNull, 2);
  const unsigned lo = static_cast<unsigned>(std::min(p.ready, p.keep));
  const unsigned hi = static_cast<unsigned>(std::max(p.ready, p.keep));
  if (lo > 3) ::close_range(3, lo - 1, 0);
  if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
  ::close_range(hi + 1, ~0U, 0);

  std::string message = "K";
  try {
    buildRoot(p);
  } catch (const KeeperError& e) {
    message = "E" + e.text;
  } catch (const std::exception& e) {
    message = std::string("E") + e.what();
  }
  [[maybe_unused]] const ssize_t n = ::write(p.ready, message.data(), message.size());
  ::close(p.ready);
  if (message != "K") ::_exit(1);
  // Wait for the test process to close its end (or die).
  for (char c;;) {
    const ssize_t r = ::read(p.keep, &c, 1);
    if (r == 0 || (r < 0 && errno != EINTR)) ::_exit(0);
  }
}

// ---- teardown helpers ------------------------------------------------------

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  const int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
  if (rc != 0) std::fprintf(stderr, "sandbox: cannot remove %s: %s\n", path, std::strerror(errno));
  return 0;
}

bool inNamespace(pid_t pid, const struct stat& ns) {
  struct stat st;
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
  return ::stat(link.c_str(), &st) == 0 && st.st_dev == ns.st_dev && st.st_ino == ns.st_ino;
}

// SIGKILLs every process living in the namespace ns; returns how many.
std::size_t killMembers(const struct stat& ns) {
  std::size_t count = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    const pid_t pid = static_cast<pid_t>(n);
    if (*end != '\0' || n <= 0 || pid == self || !inNamespace(pid, ns)) continue;
    // Through a pidfd checked after opening, so a pid that was reused in
    // between is never signalled.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) continue;
    if (inNamespace(pid, ns)) {
      ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
      ++count;
    }
    ::close(pidFd);
  }
  ::closedir(d);
  return count;
}

bool sameMount(const std::string& a, const std::string& b) {
  struct statx sa, sb;
  if (::statx(AT_FDCWD, a.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sa) != 0 ||
      ::statx(AT_FDCWD, b.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sb) != 0)
    return false;
  if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
  return !(sa.stx_mask & sb.stx_mask & STATX_MNT_ID) || sa.stx_mnt_id == sb.stx_mnt_id;
}

bool isEmptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(d);
  return empty;
}

int exitCodeOf(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

void appendCapped(std::string& s, const char* data, std::size_t n) {
  if (s.size() < kOutputCap) s.append(data, std::min(n, kOutputCap - s.size()));
}

}  // namespace

// ---- Sandbox -----------------------------------------------------------------

Sandbox::Sandbox(const SandboxOptions& options) {
  try {
    const char* base = std::getenv(TMPDIR_VARIABLE);
    tmpPrefix_ = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + kTmpName;
    std::string tmpl = tmpPrefix_ + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp", tmpl);
    tmp_ = tmpl;
    for (const char* sub : {"/up", "/work", "/merged"})
      if (::mkdir((tmp_ + sub).c_str(), 0755) != 0) fail("mkdir", tmp_ + sub);

    KeeperPlan plan;
    plan.merged = tmp_ + "/merged";
    plan.overlayOptions = "lowerdir=/,upperdir=" + tmp_ + "/up,workdir=" + tmp_ + "/work";
    plan.syslogSock = tmp_ + "/syslog.sock";
    plan.ownNetwork = options.ownNetwork;
    plan.machinePrograms = options.machinePrograms;

    syslogFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (syslogFd_ < 0) fail("socket", "AF_UNIX");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (plan.syslogSock.size() >= sizeof addr.sun_path) throw std::runtime_error("sandbox: socket path too long");
    std::memcpy(addr.sun_path, plan.syslogSock.c_str(), plan.syslogSock.size() + 1);
    if (::bind(syslogFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind", plan.syslogSock);
    // Commands run as other users log too.
    if (::chmod(plan.syslogSock.c_str(), 0666) != 0) fail("chmod", plan.syslogSock);

    struct stat rootSt;
    if (::stat("/", &rootSt) != 0) fail("stat", "/");
    for (auto& dir : splitList(TESSARY_SANDBOX_BIND, ';')) {
      struct stat st;
      if (dir[0] == '/' && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != rootSt.st_dev)
        plan.binds.push_back(dir);
    }

    Fd readyR, readyW, keepR, keepW;
    makePipe(readyR, readyW);
    makePipe(keepR, keepW);
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) fail("open", "/dev/null");
    plan.ready = readyW.get();
    plan.keep = keepR.get();
    plan.devNull = devNull.get();
    plan.parent = ::getpid();

    keeper_ = ::fork();
    if (keeper_ < 0) fail("fork", "keeper");
    if (keeper_ == 0) keeperMain(plan);
    readyW.reset();
    keepR.reset();
    keeperPipe_ = keepW.release();

    const std::string answer = readAll(readyR.get(), "keeper pipe");
    if (answer != "K")
      throw std::runtime_error("sandbox: keeper failed: " +
                               (answer.empty() ? std::string("died without a word") : answer.substr(1)));

    const std::string keeperNs = "/proc/" + std::to_string(keeper_) + "/ns/mnt";
    nsFd_ = ::open(keeperNs.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd_ < 0) fail("open", keeperNs);
    struct stat ours, theirs;
    if (::stat("/proc/self/ns/mnt", &ours) != 0) fail("stat", "/proc/self/ns/mnt");
    if (::fstat(nsFd_, &theirs) != 0) fail("stat", keeperNs);
    if (ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev)
      throw std::runtime_error("sandbox: keeper did not get its own mount namespace");

    const std::string keeperUts = "/proc/" + std::to_string(keeper_) + "/ns/uts";
    utsFd_ = ::open(keeperUts.c_str(), O_RDONLY | O_CLOEXEC);
    if (utsFd_ < 0) fail("open", keeperUts);

    if (options.ownNetwork) {
      const std::string keeperNet = "/proc/" + std::to_string(keeper_) + "/ns/net";
      netFd_ = ::open(keeperNet.c_str(), O_RDONLY | O_CLOEXEC);
      if (netFd_ < 0) fail("open", keeperNet);
    }

    rootFd_ = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) fail("open", root());
  } catch (...) {
    teardown();
    throw;
  }
}

Sandbox::~Sandbox() { teardown(); }

void Sandbox::teardown() noexcept {
  // The root descriptor would keep the overlay mounted after its namespace dies.
  if (rootFd_ >= 0) ::close(rootFd_);
  rootFd_ = -1;
  if (keeperPipe_ >= 0) ::close(keeperPipe_);
  keeperPipe_ = -1;

  struct stat ns;
  if (nsFd_ >= 0 && ::fstat(nsFd_, &ns) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A killed process stays a member until it has let go of its files and
    // root; a zombie is no longer one.
    while (killMembers(ns) > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "sandbox: processes would not die; leaving %s\n", tmp_.c_str());
        tmp_.clear();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (keeper_ > 0) {
    ::kill(keeper_, SIGKILL);
    ::waitpid(keeper_, nullptr, 0);
  }
  keeper_ = -1;
  for (auto& [pid, s] : spawned_)
    if (s.running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      s.running = false;
    }
  // Last reference: the namespace, and with it the overlay, goes away here.
  if (nsFd_ >= 0) ::close(nsFd_);
  nsFd_ = -1;
  if (utsFd_ >= 0) ::close(utsFd_);
  utsFd_ = -1;
  if (netFd_ >= 0) ::close(netFd_);
  netFd_ = -1;
  if (syslogFd_ >= 0) ::close(syslogFd_);
  syslogFd_ = -1;

  if (tmpPrefix_.empty() || tmp_.rfind(tmpPrefix_, 0) != 0 || tmp_.find("/..") != std::string::npos) return;
  const std::string merged = tmp_ + "/merged";
  struct stat st;
  // In our namespace merged/ must be a plain empty directory; if anything is
  // mounted there, deleting would reach into it.
  if (::lstat(merged.c_str(), &st) == 0 && (!sameMount(tmp_, merged) || !isEmptyDir(merged))) {
    std::fprintf(stderr, "sandbox: %s is a mount point or not empty; leaving %s\n", merged.c_str(), tmp_.c_str());
    return;
  }
  ::nftw(tmp_.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string Sandbox::root() const { return "/proc/" + std::to_string(keeper_) + "/root"; }

void Sandbox::joinNetworkOf(const Sandbox& other) {
  if (other.netFd_ < 0) throw std::invalid_argument("sandbox: the other root has no network of its own");
  const int fd = ::fcntl(other.netFd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail("dup", "network namespace");
  if (netFd_ >= 0) ::close(netFd_);
  netFd_ = fd;
}

// ---- file helpers ------------------------------------------------------------

int Sandbox::resolve(const std::string& rel, int flags, mode_t mode) const {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, rootFd_, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// Opens the directory holding path's last component, inside the sandbox;
// with create, missing directories are made 0755 root:root. Returns -1 with
// errno set when a directory is missing and create is false.
int Sandbox::openParent(const std::string& path, std::string& name, bool create) const {
  const auto parts = components(path);
  if (parts.empty()) throw std::invalid_argument("sandbox: no file name in '" + path + "'");
  name = parts.back();
  Fd dir(resolve(".", O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) fail("open", root());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string prefix = join(parts, i + 1);
    Fd next(resolve(prefix, O_RDONLY | O_DIRECTORY));
    if (next.get() < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir", root() + "/" + prefix);
      next.reset(resolve(prefix, O_RDONLY | O_DIRECTORY));
      if (next.get() >= 0 && ::fchmod(next.get(), 0755) != 0) fail("chmod", root() + "/" + prefix);
    }
    if (next.get() < 0) {
      if (!create && (errno == ENOENT || errno == ENOTDIR)) return -1;
      fail("open", root() + "/" + prefix);
    }
    dir = std::move(next);
  }
  return dir.release();
}

void Sandbox::writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string name;
  Fd(openParent(path, name, true)).reset();
  const auto parts = components(path);
  Fd fd(resolve(join(parts, parts.size()), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, mode));
  if (fd.get() < 0) fail("open", root() + path);
  if (::fchmod(fd.get(), mode) != 0) fail("chmod", root() + path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", root() + path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) fail("close", root() + path);
}

void Sandbox::makeDir(const std::string& path, mode_t mode) {
  const auto parts = components(path);
  if (parts.empty()) return;
  std::string name;
  Fd parent(openParent(path, name, true));
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir", root() + path);
  Fd dir(resolve(join(parts, parts.size()), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) fail("open", root() + path);
  if (::fchmod(dir.get(), mode) != 0) fail("chmod", root() + path);
}

void Sandbox::makeSymlink(const std::string& target, const std::string& path) {
  std::string name;
  Fd parent(openParent(path, name, true));
  if (::symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) fail("symlink", root() + path);
}

void Sandbox::remove(const std::string& path) {
  std::string name;
  Fd parent(openParent(path, name, false));
  if (parent.get() < 0) return;
  std::string failed;
  if (removeTree(parent.get(), name, statOf("/").st_dev, failed) != 0)
    fail("remove", root() + path + " (" + failed + ")");
}

std::optional<std::string> Sandbox::readFile(const std::string& path) const {
  const auto parts = components(path);
  Fd fd(resolve(join(parts, parts.size()), O_RDONLY | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("open", root() + path);
  }
  return readAll(fd.get(), root() + path);
}

bool Sandbox::exists(const std::string& path) const {
  if (components(path).empty()) return true;
  std::string name;
  Fd parent(openParent(path, name, false));
  if (parent.get() < 0) return false;
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail("lstat", root() + path);
}

struct stat Sandbox::statOf(const std::string& path) const {
  struct stat st;
  if (components(path).empty()) {
    if (::fstat(rootFd_, &st) != 0) fail("stat", root());
    return st;
  }
  std::string name;
  Fd parent(openParent(path, name, false));
  if (parent.get() < 0 || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    fail("lstat", root() + path);
  return st;
}

std::optional<std::string> Sandbox::linkTarget(const std::string& path) const {
  if (components(path).empty()) return std::nullopt;
  std::string name;
  Fd parent(openParent(path, name, false));
  if (parent.get() < 0) return std::nullopt;
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(parent.get(), name.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EINVAL) return std::nullopt;
      fail("readlink", root() + path);
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// ---- processes -----------------------------------------------------------------

void Sandbox::drainSyslog() const {
  char buf[65536];
  // Bounded, as senders refill the queue while we read.
  for (int count = 0; count < 4096; ++count) {
    const ssize_t n = ::recv(syslogFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail("recv", tmp_ + "/syslog.sock");
    }
    syslog_.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> Sandbox::syslogRecords() const {
  drainSyslog();
  return syslog_;
}

namespace {

// Forks a child that runs plan; returns its pid once it has executed (or
// failed to), with the failure report in report (stage -1 when none).
pid_t startChild(ChildPlan& plan, ChildReport& report) {
  Fd reportR, reportW;
  makePipe(reportR, reportW);
  plan.report = reportW.get();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork", "");
  if (pid == 0) childMain(plan);
  ::setpgid(pid, pid);  // also here, so the group exists before we may signal it
  reportW.reset();
  report = ChildReport{-1, 0};
  const std::string r = readAll(reportR.get(), "child report pipe");
  if (r.size() == sizeof report) std::memcpy(&report, r.data(), sizeof report);
  return pid;
}

}  // namespace

RunResult Sandbox::run(const std::vector<std::string>& argv, uid_t uid, std::chrono::milliseconds timeout) const {
  ChildPlan plan;
  plan.prepare(argv);
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("open", "/dev/null");
  Fd outR, outW, errR, errW;
  makePipe(outR, outW);
  makePipe(errR, errW);
  plan.nsFd = nsFd_;
  plan.utsFd = utsFd_;
  plan.netFd = netFd_;
  plan.rootFd = rootFd_;
  plan.in = in.get();
  plan.out = outW.get();
  plan.err = errW.get();
  plan.uid = uid;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ChildReport report;
  const pid_t pid = startChild(plan, report);
  outW.reset();
  errW.reset();
  RunResult result{0, {}, {}};
  if (report.stage >= 0) {
    int status;
    ::waitpid(pid, &status, 0);
    if (report.stage != kExec) {
      errno = report.err;
      fail(std::string(kStageNames[report.stage]) + " in the child for", argv[0]);
    }
    result.exitCode = report.err == ENOENT ? 127 : 126;
    result.err = "sandbox: cannot execute " + argv[0] + ": " + std::strerror(report.err) + "\n";
    return result;
  }

  for (int fd : {outR.get(), errR.get()})
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) fail("fcntl", "output pipe");
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  // Without a pidfd, the loop falls back to polling waitpid.
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool timedOut = false, reaped = false;
  int status = 0;
  std::string* sinks[] = {&result.out, &result.err};
  int fds[] = {outR.get(), errR.get()};
  char buf[65536];

  // Reads what is available, a bounded amount so that a command writing
  // without end cannot keep us from the clock; returns false at EOF.
  auto pump = [&](int i) {
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        appendCapped(*sinks[i], buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      fail("read", "output pipe");
    }
    return true;
  };

  while (!reaped) {
    pollfd pfds[4] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {syslogFd_, POLLIN, 0}, {pidFd.get(), POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
    if (pidFd.get() < 0) wait = std::min(wait, 20);
    if (timedOut) wait = 1000;
    const int rc = ::poll(pfds, 4, wait);
    if (rc < 0 && errno != EINTR) fail("poll", "");
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !pump(i)) fds[i] = -1;
    drainSyslog();
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
    } else if (w < 0 && errno != EINTR) {
      fail("waitpid", argv[0]);
    } else if (!timedOut && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      timedOut = true;
    }
  }
  // What the command wrote before it exited is in the pipes; whatever it left
  // running may write on, so read a bounded amount and stop.
  for (int i = 0; i < 2; ++i)
    for (int rounds = 0; fds[i] >= 0 && rounds < 64; ++rounds) {
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !pump(i)) break;
    }
  drainSyslog();
  result.exitCode = exitCodeOf(status);
  if (timedOut) {
    result.exitCode = 128 + SIGKILL;
    result.err += "sandbox: timed out\n";
  }
  return result;
}

RunResult Sandbox::shell(const std::string& script, uid_t uid) const { return run({"/bin/sh", "-c", script}, uid); }

pid_t Sandbox::spawn(const std::vector<std::string>& argv) const {
  ChildPlan plan;
  plan.prepare(argv);
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("open", "/dev/null");
  const std::string log = tmp_ + "/spawn-" + std::to_string(++spawnCount_) + ".log";
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (out.get() < 0) fail("open", log);
  plan.nsFd = nsFd_;
  plan.utsFd = utsFd_;
  plan.netFd = netFd_;
  plan.rootFd = rootFd_;
  plan.in = in.get();
  plan.out = out.get();
  plan.err = out.get();

  ChildReport report;
  const pid_t pid = startChild(plan, report);
  if (report.stage >= 0) {
    ::waitpid(pid, nullptr, 0);
    errno = report.err;
    fail(std::string(kStageNames[report.stage]) + " in the child for", argv[0]);
  }
  spawned_[pid] = Spawned{log, true};
  return pid;
}

std::string Sandbox::spawnOutput(pid_t pid) const {
  const auto it = spawned_.find(pid);
  if (it == spawned_.end()) throw std::invalid_argument("sandbox: not spawned: " + std::to_string(pid));
  Fd fd(::open(it->second.log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("open", it->second.log);
  return readAll(fd.get(), it->second.log);
}

void Sandbox::waitForOutput(pid_t pid, const std::string& marker, int seconds, const std::string& what) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (spawnOutput(pid).find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(what + " did not start: " + spawnOutput(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Sandbox::stop(pid_t pid) const {
  const auto it = spawned_.find(pid);
  if (it == spawned_.end() || !it->second.running)
    throw std::invalid_argument("sandbox: not a running spawned process: " + std::to_string(pid));
  // Signals go to the group while its leader is unreaped, so the group id
  // cannot have passed to anyone else.
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  auto exited = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!exited() && std::chrono::steady_clock::now() < deadline) {
    drainSyslog();  // a process logging on its way out would block on a full queue
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // the leader if it is still there, and the rest of its group
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) fail("waitpid", std::to_string(pid));
  it->second.running = false;
  return exitCodeOf(status);
}

}  // namespace tessary_test
