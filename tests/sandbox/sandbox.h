// A throwaway root for tests: the machine's / seen through an overlay whose
// upper layer is a temporary directory, so whatever a test or the commands it
// runs write lands in that directory and never on the machine itself.
//
// The root starts as a clean host, not as the machine: every path of
// syspath::HOST_STATE (what tessary reads or scans, and a distribution's own
// Samba state) is removed from the overlay before anything else happens, and a
// freshly installed Debian's nsswitch.conf, /etc/hosts and an empty /etc/pam.d
// take their place. The commands of the machine's own Samba server, client and
// winbind packages (HIDDEN_PACKAGES) are not in the root either: removed from the
// disk and from the packages' file lists, so that no package owns their paths and
// a sample host is the same whichever of them the machine has. Removing from the overlay leaves whiteouts
// in the upper layer: the root stays one file system (renames, links and
// directory flushes behave as on a host), and the machine's files are never
// touched.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary_test {

struct SandboxOptions {
  // A network namespace of the root's own, with only the loopback interface, up: what its
  // commands listen on is reachable from inside only.
  bool ownNetwork = false;
  // Programs of the machine (absolute paths) bound read-only at the same paths in the root,
  // after the machine's Samba packages were hidden: a root that runs the machine's own Samba.
  std::vector<std::string> machinePrograms;
};

struct RunResult {
  int exitCode;     // exit status, or 128 + the signal that ended the command
  std::string out;  // standard output
  std::string err;  // standard error
};

// One sandbox owns a temporary directory <tmp> (up/, work/, merged/, the syslog
// sink and the logs of spawned processes) and a keeper process. The keeper has
// its own mount namespace with the overlay on <tmp>/merged, a fresh /dev, /proc
// and /sys, and sits chrooted in it; commands run by joining that namespace.
//
// Paths given to the helpers are absolute paths inside the sandbox. They are
// resolved with the sandbox as their root (openat2 RESOLVE_IN_ROOT), so
// symlinks met on the way, absolute ones included, stay inside it.
//
// Not thread-safe; one test uses one Sandbox at a time.
class Sandbox {
 public:
  /// The host name inside every sandbox (its own UTS namespace).
  static constexpr const char* HOST_NAME = "filesrv";
  /// The machine's own Samba tools that tests use to read back what tessary writes (and
  /// winbind, to build an idmap database of a domain), each bound read-only at
  /// PEER_DIRECTORY/<name> when the machine has it in /usr/bin or /usr/sbin: a sample host lays
  /// its own commands, or none, at their usual paths.
  static constexpr const char* PEER_DIRECTORY = "/usr/libexec/tessary-test-peers";
  static constexpr const char* PEER_TOOLS[] = {"net", "testparm", "wbinfo", "winbindd"};
  /// PEER_DIRECTORY/<tool>.
  static std::string peer(const std::string& tool) { return std::string(PEER_DIRECTORY) + "/" + tool; }
  /// The machine's packages whose commands a root does not have (see above).
  static constexpr const char* HIDDEN_PACKAGES[] = {"samba", "smbclient", "winbind"};
  /// The environment variable naming the directory for the sandboxes' temporary directories
  /// (default /tmp): a harness that runs inside a sandbox gives its own a file system of their own.
  static constexpr const char* TMPDIR_VARIABLE = "TESSARY_SANDBOX_TMPDIR";

  explicit Sandbox(const SandboxOptions& options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // "/proc/<keeper>/root": the merged root as seen from the test process.
  // Code given this as a path prefix must know that absolute symlinks met
  // below it resolve against the test process's own root, not the sandbox's,
  // so it should not write through symlinked directories.
  std::string root() const;
  // The temporary directory of this sandbox (for diagnostics).
  const std::string& tempDir() const { return tmp_; }
  // Commands run and spawned from now on join the network namespace of other (made with
  // ownNetwork), which need only live as long as they run.
  void joinNetworkOf(const Sandbox& other);

  // Writes content to path with exactly this mode (not masked by the umask);
  // missing parents are made 0755 root:root.
  void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  // Like mkdir -p; the last directory ends with exactly this mode.
  void makeDir(const std::string& path, mode_t mode = 0755);
  // Creates path as a symlink to target (as given, not resolved); parents as in writeFile.
  void makeSymlink(const std::string& target, const std::string& path);
  // Removes path and, for a directory, all it holds (rm -rf without following symlinks);
  // nothing when missing.
  void remove(const std::string& path);
  // The file's content, following symlinks inside the sandbox; nullopt when missing.
  std::optional<std::string> readFile(const std::string& path) const;
  // Whether path exists, without following a final symlink (lstat).
  bool exists(const std::string& path) const;
  // lstat of path; throws when missing.
  struct stat statOf(const std::string& path) const;
  // The target of the symlink at path, as stored (not resolved); nullopt when path is
  // missing or not a symlink.
  std::optional<std::string> linkTarget(const std::string& path) const;

  // Runs argv inside the sandbox as uid (gid = uid, no supplementary groups
  // unless root) with stdin /dev/null, a clean environment and a timeout.
  // A bare argv[0] is looked up in the PATH given to the command. A command
  // that cannot be executed gives 127 (missing) or 126 with a "sandbox:" line
  // in err. On timeout the command's process group is killed, exitCode is
  // 128 + SIGKILL and err ends with "sandbox: timed out". Output is collected
  // until the command has exited (whatever it left behind in the pipes too),
  // at most 8 MiB of each stream.
  RunResult run(const std::vector<std::string>& argv, uid_t uid = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // run({"/bin/sh", "-c", script}, uid).
  RunResult shell(const std::string& script, uid_t uid = 0) const;

  // Starts argv as root inside the sandbox in the background, in its own
  // process group, with stdout and stderr appended to a log file in the
  // temporary directory. Throws when it cannot be executed.
  pid_t spawn(const std::vector<std::string>& argv) const;
  // What a spawned process has written to stdout and stderr so far.
  std::string spawnOutput(pid_t pid) const;
  // Waits until a spawned process's output holds marker; throws, naming what and showing the
  // output, when it does not within seconds.
  void waitForOutput(pid_t pid, const std::string& marker, int seconds, const std::string& what) const;
  // SIGTERM to the spawned process's group, up to 5 s for it to exit, then
  // SIGKILL; reaps it. Returns its exit status (or 128 + signal).
  int stop(pid_t pid) const;

  // Every datagram received on the sandbox's /dev/log so far.
  std::vector<std::string> syslogRecords() const;

 private:
  struct Spawned {
    std::string log;  // its stdout and stderr
    bool running;
  };
  void teardown() noexcept;
  void drainSyslog() const;
  int openParent(const std::string& path, std::string& name, bool create) const;
  int resolve(const std::string& path, int flags, mode_t mode = 0) const;

  std::string tmp_;      // the temporary directory
  pid_t keeper_ = -1;    // the keeper process
  int keeperPipe_ = -1;  // write end; the keeper leaves when it reads EOF
  int rootFd_ = -1;      // O_PATH descriptor of the merged root
  int syslogFd_ = -1;    // the sink bound at <tmp>/syslog.sock
  // The keeper's mount namespace. Held open so that its inode number, which
  // identifies its members at teardown, cannot pass to a new namespace
  // (another sandbox's) while we still look for them.
  int nsFd_ = -1;
  int utsFd_ = -1;         // the keeper's UTS namespace (the host name)
  int netFd_ = -1;         // the network namespace commands join; -1: the test process's own
  std::string tmpPrefix_;  // what tmp_ starts with
  mutable std::vector<std::string> syslog_;
  mutable std::map<pid_t, Spawned> spawned_;
  mutable unsigned spawnCount_ = 0;
};

}  // namespace tessary_test
