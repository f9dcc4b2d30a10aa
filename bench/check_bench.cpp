// check_bench: `tessary --check` on the sample host, and on the same host with many more PAM
// services, each in a throwaway root (run as root; see scripts/bench.sh --check).
//
//   check_bench [--baseline TESSARY] [--rounds R] [--runs K] [--services N]
//
// Lays two sample hosts (a file server that used winbind, with the stand-in agent): one as the
// system tests lay it, one with N more services in /etc/pam.d that include the common-* files.
// Each round runs K previews back to back on each host with this build's tessary and, given
// --baseline (another build's binary, by its path on this machine), with that one too, and
// times each batch; a round runs every batch once, so its ratios compare like with like on a
// machine whose speed drifts. The report gives each figure as the median of the rounds and
// their spread (min-max): milliseconds per preview, this build / the baseline on the sample
// host, and the many-services host / the sample host. Every preview must end as a preview that
// found changes, and the two builds must print the same preview.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/system/standin_host.h"

namespace {

using tessary_test::RunResult;
using tessary_test::Sandbox;

constexpr int CHANGES_PENDING = 185;

struct Options {
  std::string baseline;
  int rounds = 7;
  int runs = 10;
  int services = 200;
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--baseline")
      options.baseline = value;
    else if (name == "--rounds")
      options.rounds = std::max(1, std::stoi(value));
    else if (name == "--runs")
      options.runs = std::max(1, std::stoi(value));
    else if (name == "--services")
      options.services = std::max(0, std::stoi(value));
    else
      return false;
  }
  return argc % 2 == 1;
}

// A service as Debian's packages write them: the common stacks, included.
const char* const SERVICE_TEXT =
    "# A service of the benchmark host\n"
    "@include common-auth\n"
    "@include common-account\n"
    "@include common-session\n"
    "@include common-password\n";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figure {
  std::vector<double> values;
};

// One line of the report: the label, the median and the spread, with the unit and the goal.
void report(const std::string& label, const Figure& figure, const char* unit, const std::string& goal = "") {
  std::printf("  %-42s %.2f%s (%.2f-%.2f)%s\n", label.c_str(), median(figure.values), unit,
              *std::min_element(figure.values.begin(), figure.values.end()),
              *std::max_element(figure.values.begin(), figure.values.end()), goal.c_str());
}

// K previews with binary on the host, back to back: milliseconds per preview. The first
// preview's output is kept in preview.
double timeBatch(const Sandbox& host, const std::string& binary, int runs, std::string& preview) {
  const RunResult first = host.run({binary, "--check"});
  if (first.exitCode != CHANGES_PENDING)
    throw std::runtime_error(binary + " --check ended with " + std::to_string(first.exitCode) + ":\n" + first.err);
  preview = first.out;
  const std::string loop = "i=0; while [ $i -lt " + std::to_string(runs) + " ]; do \"$0\" --check >/dev/null 2>&1; " +
                           "[ $? -eq " + std::to_string(CHANGES_PENDING) + " ] || exit 1; i=$((i+1)); done";
  const auto start = std::chrono::steady_clock::now();
  const RunResult batch = host.run({"/bin/sh", "-c", loop, binary}, 0, std::chrono::minutes(10));
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (batch.exitCode != 0) throw std::runtime_error(binary + " --check failed in a batch");
  return took.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: check_bench [--baseline TESSARY] [--rounds R] [--runs K] [--services N]\n");
    return 2;
  }
  try {
    Sandbox sample;
    tessary_test::StandInAgent sampleAgent(sample);
    tessary_test::prepareWinbindHost(sample, sampleAgent);
    Sandbox many;
    tessary_test::StandInAgent manyAgent(many);
    tessary_test::prepareWinbindHost(many, manyAgent);
    for (int i = 0; i < options.services; ++i)
      many.writeFile("/etc/pam.d/bench-service-" + std::to_string(i), SERVICE_TEXT, 0644);

    std::vector<std::string> binaries = {TESSARY_BINARY};
    if (!options.baseline.empty()) binaries.push_back(options.baseline);
    // [binary][host]: milliseconds per preview, round by round.
    std::vector<std::vector<Figure>> ms(binaries.size(), std::vector<Figure>(2));
    Figure vsBaseline, manyVsSample, baselineManyVsSample;
    for (int round = 0; round < options.rounds; ++round) {
      std::vector<std::string> previews;
      for (std::size_t b = 0; b < binaries.size(); ++b)
        for (int h = 0; h < 2; ++h) {
          std::string preview;
          ms[b][static_cast<std::size_t>(h)].values.push_back(
              timeBatch(h == 0 ? sample : many, binaries[b], options.runs, preview));
          previews.push_back(preview);
        }
      if (binaries.size() == 2 && (previews[0] != previews[2] || previews[1] != previews[3]))
        throw std::runtime_error("the two builds print different previews");
      manyVsSample.values.push_back(ms[0][1].values.back() / ms[0][0].values.back());
      if (binaries.size() == 2) {
        vsBaseline.values.push_back(ms[0][0].values.back() / ms[1][0].values.back());
        baselineManyVsSample.values.push_back(ms[1][1].values.back() / ms[1][0].values.back());
      }
    }
    std::printf("tessary --check, %d rounds of %d previews each; median (min-max)\n", options.rounds, options.runs);
    const std::string more = std::to_string(options.services) + " more services";
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      const std::string who = b == 0 ? "this build" : "baseline";
      report(who + ", sample host", ms[b][0], " ms");
      report(who + ", " + more, ms[b][1], " ms");
    }
    if (binaries.size() == 2) report("this build / baseline, sample host", vsBaseline, "x", ", goal <= 0.50");
    report(more + " / sample host", manyVsSample, "x", ", goal <= 1.50");
    if (binaries.size() == 2) report("baseline: " + more + " / sample host", baselineManyVsSample, "x");
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "check_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
