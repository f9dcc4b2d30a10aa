// idexport_bench: the ID export at the scale of a large domain, in a throwaway root (run as
// root; see scripts/bench.sh).
//
//   idexport_bench [--users N] [--runs R] [--growth M1,M2,...] [--growth-runs G]
//
// Lays a joined file server with the stand-in agent serving N users and N groups and a
// matching winbind idmap database, then times with /usr/bin/time, in R rounds, each command
// once a round: tdbdump and Samba's `net idmap dump` of the database, the scan alone, the
// N + N getObject lookups as bare sequential round trips and pipelined (64 in flight), and the
// whole `tessary -E` with logging on and off. Commands of one round run back to back, so each
// round's ratios compare like with like on a machine whose speed drifts; the report gives, for
// each figure and ratio, the median of the rounds and their spread (min-max), and each goal
// with whether it is met. -E is set against its floor, the scan alone plus the same lookups 64
// in flight of the same round. Then the growth table: for each number of mappings M (users +
// groups, half each; default 10000,100000,1000000), a domain of that size and G rounds of
// `tessary -E` (logging off), with time and peak memory per mapping, the peak memory at the
// largest size against the database, and the cost of each further mapping from size to size.
//
// The runs log to a sink that drops each record as it arrives, so the figures hold tessary's
// own cost of logging but neither the test harness's collecting sink nor a particular syslog
// daemon.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// One figure over the rounds: its median and its spread.
struct Figure {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  double median() const { return ::median(values); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  /// "median unit (min-max)", each with that many decimals.
  std::string text(int decimals, const char* unit) const {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%.*f%s (%.*f-%.*f)", decimals, median(), unit, decimals, min(), decimals,
                  max());
    return buffer;
  }
};

// The runs of one command: wall time and peak memory, each a figure.
struct Series {
  Figure seconds;
  Figure megabytes;
  void add(const Measurement& m) {
    seconds.add(m.seconds);
    megabytes.add(m.megabytes);
  }
  double lastSeconds() const { return seconds.values.back(); }
};

std::size_t lineCount(const Sandbox& sandbox, const std::string& path) {
  const auto text = sandbox.readFile(path);
  if (!text) throw std::runtime_error(path + " was not written");
  return static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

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

struct Options {
  unsigned users = 100000;
  int runs = 5;
  int growthRuns = 3;
  std::vector<unsigned> growth{10000, 100000, 1000000};
};

std::vector<unsigned> numberList(const std::string& text) {
  std::vector<unsigned> numbers;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) numbers.push_back(static_cast<unsigned>(std::stoul(item)));
  return numbers;
}

bool parseOptions(int argc, char** argv, Options& options) {
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--users")
      options.users = static_cast<unsigned>(std::stoul(value));
    else if (name == "--runs")
      options.runs = std::max(1, std::stoi(value));
    else if (name == "--growth")
      options.growth = numberList(value);
    else if (name == "--growth-runs")
      options.growthRuns = std::max(1, std::stoi(value));
    else
      return false;
  }
  return options.users > 0;
}

// Generates a domain of users users and as many groups into the database and the agent's
// snapshot, and starts the agent on it.
void serveDomain(Sandbox& sandbox, tessary_test::StandInAgent& agent, unsigned users) {
  agent.stop();
  const std::string generate = std::string(TESSARY_IDMAP_GENERATOR) + " --users " + std::to_string(users) + " --ldif " +
                               WORK + "/domain.ldif --tdb " + DATABASE + " --sids " + WORK +
                               "/sids.txt --homes /home/EXAMPLE";
  sandbox.shell("rm -f " + std::string(DATABASE) + " && rm -rf /home/EXAMPLE");
  timeOnce(sandbox, generate);
  agent.start(*sandbox.readFile(std::string(WORK) + "/domain.ldif"));
}

double databaseMegabytes(const Sandbox& sandbox) {
  return static_cast<double>(sandbox.statOf(DATABASE).st_size) / (1024.0 * 1024.0);
}

void checkExport(const Sandbox& sandbox, unsigned users) {
  const std::size_t userLines = lineCount(sandbox, "/var/quorix/samba/passwd");
  const std::size_t groupLines = lineCount(sandbox, "/var/quorix/samba/group");
  if (userLines != users || groupLines != users)
    throw std::runtime_error("the export wrote " + std::to_string(userLines) + " user and " +
                             std::to_string(groupLines) + " group lines");
}

struct Goal {
  std::string what;
  bool met;
};

// The rounds at the main size; returns the goals with whether each is met.
std::vector<Goal> mainRounds(Sandbox& sandbox, const Options& options) {
  const std::string sids = std::string(WORK) + "/sids.txt";
  Series dump, net, scan, trips, pipelined, exportRun, quietRun;
  Figure scanToNet, scanToDump, exportToFloor, exportToTrips, pipelinedToTrips, loggingCost, memoryBudget;
  const double databaseMb = databaseMegabytes(sandbox);
  const double budget = 2 * databaseMb + 20;
  for (int round = 0; round < options.runs; ++round) {
    dump.add(timeOnce(sandbox, std::string("/usr/bin/tdbdump ") + DATABASE));
    net.add(timeOnce(sandbox, Sandbox::peer("net") + " idmap dump " + DATABASE));
    scan.add(timeOnce(sandbox, std::string(TESSARY_SCAN_ONLY) + " " + DATABASE));
    trips.add(timeOnce(sandbox, std::string(TESSARY_AGENT_ROUND_TRIPS) + " " + sids));
    pipelined.add(timeOnce(sandbox, std::string(TESSARY_AGENT_ROUND_TRIPS) + " " + sids + " 64"));
    // Logging on and off take turns at running first, so neither always meets the caches
    // (and the agent) as the other left them.
    for (const bool loggingOn : {round % 2 == 0, round % 2 != 0}) {
      sandbox.writeFile(AGENT_CONFIG, loggingOn ? "" : "log.level: off\n");
      (loggingOn ? exportRun : quietRun).add(timeOnce(sandbox, std::string(TESSARY_BINARY) + " -E"));
    }
    scanToNet.add(scan.lastSeconds() / net.lastSeconds());
    // The floor of -E: what it cannot do without, the scan and the same lookups, of this round.
    exportToFloor.add(exportRun.lastSeconds() / (scan.lastSeconds() + pipelined.lastSeconds()));
    scanToDump.add(scan.lastSeconds() / dump.lastSeconds());
    exportToTrips.add(exportRun.lastSeconds() / trips.lastSeconds());
    pipelinedToTrips.add(pipelined.lastSeconds() / trips.lastSeconds());
    loggingCost.add(exportRun.lastSeconds() / quietRun.lastSeconds());
    memoryBudget.add(exportRun.megabytes.values.back() / budget);
  }
  checkExport(sandbox, options.users);

  const std::string lookups = std::to_string(2 * options.users);
  std::printf("%u users + %u groups, idmap database %.1f MB; medians (min-max) of %d interleaved rounds\n",
              options.users, options.users, databaseMb, options.runs);
  auto row = [](const std::string& what, const Series& series) {
    std::printf("  %-42s %s  %s\n", what.c_str(), series.seconds.text(2, " s").c_str(),
                series.megabytes.text(1, " MB").c_str());
  };
  row("tdbdump", dump);
  row("net idmap dump", net);
  row("scan alone", scan);
  row(lookups + " bare round trips, one at a time", trips);
  row(lookups + " lookups, 64 in flight", pipelined);
  row("tessary -E, logging on", exportRun);
  row("tessary -E, logging off", quietRun);
  std::printf("  per bare round trip: %.1f us; per pipelined lookup: %.1f us\n",
              trips.seconds.median() * 1e6 / (2.0 * options.users),
              pipelined.seconds.median() * 1e6 / (2.0 * options.users));

  std::vector<Goal> goals;
  auto ratio = [&goals](const std::string& what, const Figure& figure, double goal) {
    const bool met = figure.median() <= goal;
    std::printf("  %-42s %s  goal <= %.2f: %s\n", what.c_str(), figure.text(2, " x").c_str(), goal, verdict(met));
    goals.push_back({what, met});
  };
  std::printf("ratios, round by round:\n");
  ratio("-E / floor", exportToFloor, 1.10);
  std::printf("  %-42s\n", "(floor: scan alone + lookups 64 in flight)");
  ratio("scan / net idmap dump", scanToNet, 1.15);
  std::printf("  %-42s %s\n", "scan / tdbdump", scanToDump.text(2, " x").c_str());
  ratio("-E / sequential bare round trips", exportToTrips, 0.5);
  std::printf("  %-42s %s\n", "pipelined lookups / sequential round trips", pipelinedToTrips.text(2, " x").c_str());
  ratio("-E logging on / logging off", loggingCost, 1.1);
  ratio("peak RSS of -E / (2 x database + 20 MB)", memoryBudget, 1.0);
  std::printf("  (peak RSS budget: 2 x %.1f MB + 20 MB = %.1f MB)\n", databaseMb, budget);
  return goals;
}

// The growth table: time and memory of -E per mapping at each size, the peak memory at the
// largest size against the database, and whether the growth is linear: the cost of each
// further mapping from one size to the next (which leaves out what a run costs before it
// reads any: start-up, the agent session, the process's own memory) within +-20 % across sizes.
std::vector<Goal> growthTable(Sandbox& sandbox, tessary_test::StandInAgent& agent, const Options& options) {
  std::printf("growth, -E with logging off, medians (min-max) of %d rounds:\n", options.growthRuns);
  std::printf("  %10s %10s %24s %26s %12s %12s\n", "mappings", "db MB", "-E seconds", "peak MB", "us/mapping",
              "KB/mapping");
  sandbox.writeFile(AGENT_CONFIG, "log.level: off\n");
  std::vector<double> counts, seconds, megabytes;
  Figure peakToDatabase;
  double largest = 0;
  for (const unsigned mappings : options.growth) {
    const unsigned users = std::max(1U, mappings / 2);
    serveDomain(sandbox, agent, users);
    const double databaseMb = databaseMegabytes(sandbox);
    Series runs;
    Figure peaks;
    for (int round = 0; round < options.growthRuns; ++round) {
      runs.add(timeOnce(sandbox, std::string(TESSARY_BINARY) + " -E"));
      peaks.add(runs.megabytes.values.back() / databaseMb);
    }
    checkExport(sandbox, users);
    const double n = 2.0 * users;
    counts.push_back(n);
    seconds.push_back(runs.seconds.median());
    megabytes.push_back(runs.megabytes.median());
    if (n >= largest) {
      largest = n;
      peakToDatabase = peaks;
    }
    std::printf("  %10.0f %10.1f %24s %26s %12.2f %12.3f\n", n, databaseMb, runs.seconds.text(2, "").c_str(),
                runs.megabytes.text(1, "").c_str(), seconds.back() * 1e6 / n, megabytes.back() * 1024.0 / n);
  }
  std::vector<Goal> goals;
  const std::string peakWhat = "peak RSS at " + std::to_string(static_cast<unsigned long>(largest)) + " / database";
  const bool peakMet = peakToDatabase.median() <= 1.20;
  std::printf("  %-42s %s  goal <= 1.20: %s\n", peakWhat.c_str(), peakToDatabase.text(2, " x").c_str(),
              verdict(peakMet));
  goals.push_back({peakWhat, peakMet});
  if (counts.size() < 2) return goals;
  auto linear = [&goals, &counts](const char* what, const std::vector<double>& totals, double scale) {
    std::vector<double> steps;
    std::string shown;
    for (std::size_t i = 1; i < counts.size(); ++i) {
      steps.push_back((totals[i] - totals[i - 1]) * scale / (counts[i] - counts[i - 1]));
      char step[80];
      std::snprintf(step, sizeof step, "%s%.0f-%.0f: %.3f", i > 1 ? ", " : "", counts[i - 1], counts[i], steps.back());
      shown += step;
    }
    const double low = *std::min_element(steps.begin(), steps.end());
    const double high = *std::max_element(steps.begin(), steps.end());
    const double middle = (low + high) / 2;
    const bool met = high <= middle * 1.2 && low >= middle * 0.8;
    std::printf("  %-42s %s; %+.0f %% around the middle, goal +-20 %%: %s\n", what, shown.c_str(),
                middle > 0 ? (high - middle) / middle * 100 : 0.0, verdict(met));
    goals.push_back({what, met});
  };
  linear("time per further mapping (us)", seconds, 1e6);
  linear("memory per further mapping (KB)", megabytes, 1024.0);
  return goals;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: idexport_bench [--users N] [--runs R] [--growth M1,M2,...] [--growth-runs G]\n");
    return 2;
  }
  try {
    Sandbox sandbox;
    tessary_test::StandInAgent agent(sandbox);
    tessary_test::prepareJoinedHost(sandbox, agent);
    sandbox.makeDir(WORK);
    const pid_t sink = startSyslogSink(sandbox);
    std::printf("ID export benchmark; load average before: %s\n", loadAverage().c_str());
    serveDomain(sandbox, agent, options.users);
    std::vector<Goal> goals = mainRounds(sandbox, options);
    if (!options.growth.empty()) {
      const std::vector<Goal> growth = growthTable(sandbox, agent, options);
      goals.insert(goals.end(), growth.begin(), growth.end());
    }
    sandbox.stop(sink);
    std::printf("load average after: %s\n", loadAverage().c_str());
    const bool allMet = std::all_of(goals.begin(), goals.end(), [](const Goal& goal) { return goal.met; });
    std::printf("goals: %s\n", allMet ? "all met" : "some MISSED");
    return allMet ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "idexport_bench: %s\n", failure.what());
    return 1;
  }
}
