// idexport_bench: the ID export at the scale of a large domain, in a throwaway root (run as
// root; see scripts/bench.sh).
//
//   idexport_bench [--users N] [--runs R]
//
// Lays a joined file server with the stand-in agent serving N users and N groups and a
// matching winbind idmap database, then times with /usr/bin/time, in R rounds, each command
// once a round: tdbdump of the database, the scan alone, N + N bare getObject round trips to
// the agent, and the whole `tessary -E`. Commands of one round run back to back, so each
// round's ratios compare like with like on a machine whose speed drifts; the report gives the
// medians of the times and of the ratios against the goals: scan <= 1.5 x tdbdump, -E <= 1.5 x
// (scan + round trips), peak memory of -E <= 3 x the database size + 20 MB.
//
// tessary logs every progress message to syslog (about three per user or group). The runs log
// to a sink that drops each record as it arrives, so the figures hold tessary's own cost of
// logging but neither the test harness's collecting sink nor a particular syslog daemon; -E is
// also timed with logging switched off, to show that share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/stand_in_samba.h"
#include "tests/system/standin_host.h"

namespace {

using tessary_test::RunResult;
using tessary_test::Sandbox;

const char* const DATABASE = "/opt/zenthra/samba/var/locks/winbindd_idmap.tdb";
const char* const AGENT_CONFIG = "/etc/quorix/quorix.conf";
const char* const WORK = "/srv/bench";
constexpr auto NO_HURRY = std::chrono::hours(2);

struct Measurement {
  double seconds = 0;
  double megabytes = 0;  // peak resident set
};

std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// One run of command (a shell command line) under /usr/bin/time inside the sandbox.
Measurement timeOnce(const Sandbox& sandbox, const std::string& command) {
  const std::string timeFile = std::string(WORK) + "/time.txt";
  const RunResult r = sandbox.run(
      {"/bin/sh", "-c", "/usr/bin/time -f '%e %M' -o " + timeFile + " /bin/sh -c " + quote(command) + " >/dev/null"}, 0,
      NO_HURRY);
  if (r.exitCode != 0)
    throw std::runtime_error("failed (" + std::to_string(r.exitCode) + "): " + command + "\n" + r.err);
  const auto text = sandbox.readFile(timeFile);
  Measurement m;
  long kilobytes = 0;
  if (!text || std::sscanf(text->c_str(), "%lf %ld", &m.seconds, &kilobytes) != 2)
    throw std::runtime_error("no timing for " + command);
  m.megabytes = static_cast<double>(kilobytes) / 1024.0;
  return m;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one command: median wall time, largest peak memory.
struct Series {
  std::vector<double> seconds;
  double megabytes = 0;

  void add(const Measurement& m) {
    seconds.push_back(m.seconds);
    megabytes = std::max(megabytes, m.megabytes);
  }
  double medianSeconds() const { return median(seconds); }
};

std::size_t lineCount(const Sandbox& sandbox, const std::string& path) {
  const auto text = sandbox.readFile(path);
  if (!text) throw std::runtime_error(path + " was not written");
  return static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Puts a sink that drops every record in place of the harness's /dev/log; returns its process.
// Its socket gets the queue length that systemd sets on Debian (net.unix.max_dgram_qlen = 512),
// set in a network namespace of its own: with the kernel's default of 10, which this machine may
// have, every sender waits on the reader.
pid_t startSyslogSink(Sandbox& sandbox) {
  const pid_t sink =
      sandbox.spawn({"/bin/sh", "-c",
                     std::string("umount /dev/log; exec unshare --net --mount --pid --fork --mount-proc /bin/sh -c "
                                 "'echo 512 > /proc/sys/net/unix/max_dgram_qlen && exec ") +
                         TESSARY_SYSLOG_SINK + " /dev/log'"});
  sandbox.waitForOutput(sink, "ready", 10, "the syslog sink");
  return sink;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned users = 100000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--users")
      users = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (name == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (users == 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: idexport_bench [--users N] [--runs R]\n");
    return 2;
  }

  try {
    Sandbox sandbox;
    tessary_test::StandInAgent agent(sandbox);
    tessary_test::prepareJoinedHost(sandbox, agent);
    agent.stop();
    sandbox.makeDir(WORK);

    const std::string generate = std::string(TESSARY_IDMAP_GENERATOR) + " --users " + std::to_string(users) +
                                 " --ldif " + WORK + "/domain.ldif --tdb " + DATABASE + " --sids " + WORK +
                                 "/sids.txt --homes /home/EXAMPLE";
    const Measurement generated = timeOnce(sandbox, generate);
    const auto snapshot = sandbox.readFile(std::string(WORK) + "/domain.ldif");
    const auto started = std::chrono::steady_clock::now();
    agent.start(*snapshot);
    const std::chrono::duration<double> agentStart = std::chrono::steady_clock::now() - started;
    const double databaseMb = static_cast<double>(sandbox.statOf(DATABASE).st_size) / (1024.0 * 1024.0);
    const pid_t sink = startSyslogSink(sandbox);

    Series dump, scan, trips, exportRun, quietRun;
    std::vector<double> scanRatios, exportRatios, quietRatios;
    for (int round = 0; round < runs; ++round) {
      dump.add(timeOnce(sandbox, std::string("/usr/bin/tdbdump ") + DATABASE));
      scan.add(timeOnce(sandbox, std::string(TESSARY_SCAN_ONLY) + " " + DATABASE));
      trips.add(timeOnce(sandbox, std::string(TESSARY_AGENT_ROUND_TRIPS) + " " + WORK + "/sids.txt"));
      sandbox.writeFile(AGENT_CONFIG, "");
      exportRun.add(timeOnce(sandbox, std::string(TESSARY_BINARY) + " -E"));
      sandbox.writeFile(AGENT_CONFIG, "log.level: off\n");
      quietRun.add(timeOnce(sandbox, std::string(TESSARY_BINARY) + " -E"));
      const double base = scan.seconds.back() + trips.seconds.back();
      scanRatios.push_back(scan.seconds.back() / dump.seconds.back());
      exportRatios.push_back(exportRun.seconds.back() / base);
      quietRatios.push_back(quietRun.seconds.back() / base);
    }
    sandbox.stop(sink);
    const std::string sinkOutput = sandbox.spawnOutput(sink);
    const std::size_t counted = sinkOutput.find("records=");
    const unsigned long records =
        counted == std::string::npos ? 0 : std::strtoul(sinkOutput.c_str() + counted + 8, nullptr, 10);

    const std::size_t userLines = lineCount(sandbox, "/var/quorix/samba/passwd");
    const std::size_t groupLines = lineCount(sandbox, "/var/quorix/samba/group");
    if (userLines != users || groupLines != users)
      throw std::runtime_error("the export wrote " + std::to_string(userLines) + " user and " +
                               std::to_string(groupLines) + " group lines");

    const double scanRatio = median(scanRatios);
    const double exportRatio = median(exportRatios);
    const double budget = 3 * databaseMb + 20;
    std::printf("ID export benchmark: %u users + %u groups, idmap database %.1f MB; medians of %d rounds\n", users,
                users, databaseMb, runs);
    std::printf("  %-38s %8.2f s\n", "generator (snapshot, database, homes)", generated.seconds);
    std::printf("  %-38s %8.2f s\n", "stand-in agent load", agentStart.count());
    std::printf("  %-38s %8.2f s %8.1f MB\n", "tdbdump", dump.medianSeconds(), dump.megabytes);
    std::printf("  %-38s %8.2f s %8.1f MB   %.2f x tdbdump (goal <= 1.5: %s)\n", "scan alone", scan.medianSeconds(),
                scan.megabytes, scanRatio, verdict(scanRatio <= 1.5));
    std::printf("  %-38s %8.2f s\n", ("bare round trips (" + std::to_string(2 * users) + ")").c_str(),
                trips.medianSeconds());
    std::printf(
        "  %-38s %8.2f s %8.1f MB   %.2f x (scan + round trips) (goal <= 1.5: %s)\n",
        ("tessary -E (" + std::to_string(records / static_cast<unsigned long>(runs)) + " records logged)").c_str(),
        exportRun.medianSeconds(), exportRun.megabytes, exportRatio, verdict(exportRatio <= 1.5));
    std::printf("  %-38s %8.2f s %8.1f MB   %.2f x (scan + round trips)\n", "tessary -E, logging off",
                quietRun.medianSeconds(), quietRun.megabytes, median(quietRatios));
    std::printf("  %-38s %8.1f MB of %.1f MB (3 x database + 20 MB: %s)\n", "peak memory of -E", exportRun.megabytes,
                budget, verdict(exportRun.megabytes <= budget));
    return scanRatio <= 1.5 && exportRatio <= 1.5 && exportRun.megabytes <= budget ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "idexport_bench: %s\n", failure.what());
    return 1;
  }
}
