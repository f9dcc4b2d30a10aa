// A rollout over a fleet of sample file servers, each in a throwaway root, with Debian's
// ansible-playbook and the collection's example playbook (ansible/playbooks/rollout.yml): the
// check-mode preview of every host, then the configure play in batches, run twice (the second
// run finds nothing pending), with a package of the built tessary as the README's command gives
// it (installed by the first run; each preview runs the package's own program). Prints Ansible's
// own output and, for each run, the hosts per minute, the ratio to the run's limit (hosts × the
// time of one `tessary -c` on a sample host / the cores the bench may use) and where the CPU time
// went: the run's children as getrusage counts them, and by the kernel's exit records (taskstats)
// of every process of the run, split into Ansible's (ansible-playbook, its workers, the module
// processes on the hosts and the shells that start them), tessary's (with what it runs) and
// dpkg's (the package installed or unpacked).
//   fleet_bench [--hosts N] [--forks N]   (as root; see scripts/fleet-bench.sh)
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/ansible_fleet.h"
#include "tests/system/standin_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// A netlink message's header, aligned.
constexpr std::size_t MESSAGE_HEADER = NLMSG_ALIGN(sizeof(nlmsghdr));

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One exited task (a process, or a thread of one) as the kernel's exit record gives it.
struct Exited {
  pid_t pid = 0;            // the task's ID (a thread's own ID for a thread)
  pid_t ppid = 0;           // its parent process
  std::uint64_t begun = 0;  // start time, seconds since 1970
  std::string command;      // its comm, at most 15 characters
  std::uint64_t cpuMicroseconds = 0;
};

// The kernel's exit records (taskstats over generic netlink) of every task that ends on the CPUs
// this process may use, collected by a thread of its own until stop(). Needs CAP_NET_ADMIN.
class ExitRecords {
 public:
  ExitRecords() {
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (socket_ < 0) throw std::runtime_error(std::string("no netlink socket: ") + std::strerror(errno));
    // Room for the exits of a busy machine while the thread is not scheduled.
    const int buffer = 64 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("cannot bind the netlink socket");
    family_ = resolveFamily();
    request(family_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpuList());
    collector_ = std::thread([this] { collect(); });
  }
  ~ExitRecords() {
    stop();
    ::close(socket_);
  }
  ExitRecords(const ExitRecords&) = delete;
  ExitRecords& operator=(const ExitRecords&) = delete;

  /// Stops collecting, after the records already queued: those of every task that has been
  /// waited for (the kernel sends a task's record before its parent learns of its exit).
  void stop() {
    if (!collector_.joinable()) return;
    stopping_ = true;
    collector_.join();
  }
  /// The records from this point on.
  std::size_t mark() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }
  std::vector<Exited> since(std::size_t mark) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return {records_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, records_.size())), records_.end()};
  }
  /// Whether the kernel dropped records (the socket's buffer overran).
  bool lost() const { return lost_; }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }

  static std::string cpuList() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) fail("no CPU affinity");
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &cpus)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
  }

  // A generic netlink request with one string attribute.
  void request(std::uint16_t family, std::uint8_t command, std::uint16_t attribute, const std::string& value) const {
    std::vector<char> message(MESSAGE_HEADER + GENL_HDRLEN + NLA_HDRLEN + NLA_ALIGN(value.size() + 1), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<std::uint32_t>(message.size());
    header->nlmsg_type = family;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* generic = reinterpret_cast<genlmsghdr*>(message.data() + MESSAGE_HEADER);
    generic->cmd = command;
    generic->version = 1;
    auto* field = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(generic) + GENL_HDRLEN);
    field->nla_type = attribute;
    field->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size() + 1);
    std::memcpy(reinterpret_cast<char*>(field) + NLA_HDRLEN, value.c_str(), value.size() + 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      fail("netlink request refused");
  }

  // The ID of the taskstats family, from the controller's answer.
  std::uint16_t resolveFamily() const {
    request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME);
    std::vector<char> answer(65536);
    const ssize_t n = ::recv(socket_, answer.data(), answer.size(), 0);
    if (n < 0) fail("no netlink answer");
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (static_cast<std::size_t>(n) < MESSAGE_HEADER + GENL_HDRLEN || reply->nlmsg_type == NLMSG_ERROR)
      throw std::runtime_error("the kernel has no taskstats family");
    const char* at = answer.data() + MESSAGE_HEADER + GENL_HDRLEN;
    const char* end = answer.data() + std::min<std::size_t>(reply->nlmsg_len, static_cast<std::size_t>(n));
    while (at + NLA_HDRLEN <= end) {
      const auto* field = reinterpret_cast<const nlattr*>(at);
      if (field->nla_len < NLA_HDRLEN) break;
      if (field->nla_type == CTRL_ATTR_FAMILY_ID) {
        std::uint16_t id = 0;
        std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
        return id;
      }
      at += NLA_ALIGN(field->nla_len);
    }
    throw std::runtime_error("the kernel has no taskstats family");
  }

  // The per-task records (TASKSTATS_TYPE_AGGR_PID) of one netlink message.
  void parse(const char* data, std::size_t size) {
    for (std::size_t offset = 0; offset + MESSAGE_HEADER <= size;) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(data + offset);
      if (header->nlmsg_len < MESSAGE_HEADER || header->nlmsg_len > size - offset) break;
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type != family_) continue;
      const char* at = reinterpret_cast<const char*>(header) + MESSAGE_HEADER + GENL_HDRLEN;
      const char* end = reinterpret_cast<const char*>(header) + header->nlmsg_len;
      while (at + NLA_HDRLEN <= end) {
        const auto* outer = reinterpret_cast<const nlattr*>(at);
        if (outer->nla_len < NLA_HDRLEN) break;
        if ((outer->nla_type & NLA_TYPE_MASK) == TASKSTATS_TYPE_AGGR_PID) {
          const char* inner = at + NLA_HDRLEN;
          const char* innerEnd = at + outer->nla_len;
          while (inner + NLA_HDRLEN <= innerEnd) {
            const auto* field = reinterpret_cast<const nlattr*>(inner);
            if (field->nla_len < NLA_HDRLEN) break;
            if (field->nla_type == TASKSTATS_TYPE_STATS &&
                field->nla_len >= NLA_HDRLEN + offsetof(taskstats, ac_stime) + sizeof(__u64)) {
              taskstats stats{};
              std::memcpy(&stats, inner + NLA_HDRLEN, std::min<std::size_t>(sizeof stats, field->nla_len - NLA_HDRLEN));
              Exited task;
              task.pid = static_cast<pid_t>(stats.ac_pid);
              task.ppid = static_cast<pid_t>(stats.ac_ppid);
              task.begun = stats.ac_btime;
              task.command.assign(stats.ac_comm, ::strnlen(stats.ac_comm, sizeof stats.ac_comm));
              task.cpuMicroseconds = stats.ac_utime + stats.ac_stime;
              const std::lock_guard<std::mutex> lock(mutex_);
              records_.push_back(std::move(task));
            }
            inner += NLA_ALIGN(field->nla_len);
          }
        }
        at += NLA_ALIGN(outer->nla_len);
      }
    }
  }

  void collect() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      pollfd ready{socket_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 50);
      if (polled == 0) {
        if (stopping_) return;
        continue;
      }
      const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS) lost_ = true;
        continue;
      }
      parse(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  int socket_ = -1;
  std::uint16_t family_ = 0;
  std::thread collector_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::vector<Exited> records_;
};

// Whose CPU time a task's is: tessary's (tessary and what it runs), dpkg's (dpkg and dpkg-deb,
// with what they run: installing and unpacking the package) or Ansible's (every other task of
// the run: ansible-playbook and its workers, the shells and nsenter that reach a host, the
// modules' Python). Tasks not descended from this process are not the run's.
struct Shares {
  double ansible = 0, tessary = 0, dpkg = 0;
  double total() const { return ansible + tessary + dpkg; }
};

Shares sharesOf(const std::vector<Exited>& records) {
  const pid_t self = ::getpid();
  // A parent ends after its children: of the records of the parent's ID, the first that comes
  // later and began no later (IDs are reused on a busy machine).
  std::multimap<pid_t, std::size_t> byPid;
  for (std::size_t i = 0; i < records.size(); ++i) byPid.emplace(records[i].pid, i);
  auto parentOf = [&](std::size_t i) -> long {
    long found = -1;
    const auto [first, last] = byPid.equal_range(records[i].ppid);
    for (auto it = first; it != last; ++it)
      if (it->second > i && records[it->second].begun <= records[i].begun &&
          (found < 0 || it->second < static_cast<std::size_t>(found)))
        found = static_cast<long>(it->second);
    return found;
  };
  Shares shares;
  for (std::size_t i = 0; i < records.size(); ++i) {
    bool tessary = false, dpkg = false, ours = false;
    for (long at = static_cast<long>(i); at >= 0; at = parentOf(static_cast<std::size_t>(at))) {
      const std::string& command = records[static_cast<std::size_t>(at)].command;
      tessary = tessary || command == "tessary";
      dpkg = dpkg || command == "dpkg" || command == "dpkg-deb";
      if (records[static_cast<std::size_t>(at)].ppid == self) {
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    const double seconds = static_cast<double>(records[i].cpuMicroseconds) / 1e6;
    (tessary ? shares.tessary : dpkg ? shares.dpkg : shares.ansible) += seconds;
  }
  return shares;
}

double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int usableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// The time of one `tessary -c` on a fresh sample host: the median of three hosts.
double oneConfigureRun() {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    tessary_test::Sandbox root;
    tessary_test::StandInAgent agent(root);
    tessary_test::prepareWinbindHost(root, agent);
    const Clock::time_point start = Clock::now();
    const tessary_test::RunResult run = root.run({TESSARY_BINARY, "-c"});
    times.push_back(secondsSince(start));
    if (run.exitCode != 0)
      throw std::runtime_error("tessary -c on a sample host ended with " + std::to_string(run.exitCode) + ": " +
                               run.err);
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 8, forks = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hosts") == 0)
      hosts = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--forks") == 0)
      forks = std::atoi(argv[i + 1]);
    else
      hosts = 0;
  }
  if (hosts < 1 || forks < 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: fleet_bench [--hosts N] [--forks N]\n");
    return 2;
  }
  const int cores = usableCores();
  const double configure = oneConfigureRun();
  const double limit = hosts * configure / cores;
  std::printf("one tessary -c on a sample host: %.3f s (median of 3); limit of %d hosts on %d cores: %.2f s\n",
              configure, hosts, cores, limit);

  std::unique_ptr<ExitRecords> exits;
  try {
    exits = std::make_unique<ExitRecords>();
  } catch (const std::exception& error) {
    std::printf("no exit records (%s): CPU time by getrusage only\n", error.what());
  }

  const Clock::time_point laying = Clock::now();
  tessary_test::AnsibleFleet fleet(hosts, false);
  std::printf("%d sample hosts laid in %.1f s\n", hosts, secondsSince(laying));
  const std::string playbook = std::string(TESSARY_SOURCE_DIR) + "/ansible/playbooks/rollout.yml";
  std::string options = "-e tessary_package=" + fleet.package();
  if (forks > 0) options += " -f " + std::to_string(forks);
  std::printf("forks: %s\n", forks > 0 ? std::to_string(forks).c_str() : "5 (Ansible's default)");
  int status = 0;
  std::string summary;
  for (const char* run : {"first rollout", "second rollout"}) {
    const std::size_t mark = exits ? exits->mark() : 0;
    const double cpuBefore = childrenCpuSeconds();
    const Clock::time_point start = Clock::now();
    const tessary_test::AnsibleFleet::Run played = fleet.play(playbook, options);
    const double seconds = secondsSince(start);
    const double cpu = childrenCpuSeconds() - cpuBefore;
    char line[512];
    std::snprintf(line, sizeof line,
                  "== %s: exit status %d, %.1f s, %.0f hosts per minute, %.1f× the limit; CPU %.1f s (%.0f %% of "
                  "%d cores)",
                  run, played.status, seconds, hosts * 60 / seconds, seconds / limit, cpu,
                  100 * cpu / (seconds * cores), cores);
    std::string text = line;
    if (exits) {
      // The records of the last tasks are queued by the time the play has been waited for.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const Shares shares = sharesOf(exits->since(mark));
      std::snprintf(
          line, sizeof line,
          "; of the run's processes, Ansible's %.1f s (%.0f %%), tessary's %.1f s (%.0f %%), dpkg's %.1f s (%.0f %%)%s",
          shares.ansible, 100 * shares.ansible / shares.total(), shares.tessary, 100 * shares.tessary / shares.total(),
          shares.dpkg, 100 * shares.dpkg / shares.total(),
          exits->lost() ? " (the kernel dropped exit records: shares incomplete)" : "");
      text += line;
    }
    std::printf("%s\n%s%s", text.c_str(), played.out.c_str(), played.err.c_str());
    summary += text + "\n";
    status = status != 0 ? status : played.status;
  }
  std::printf("\n%s", summary.c_str());
  return status;
}
