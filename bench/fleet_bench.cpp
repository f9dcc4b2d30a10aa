// A rollout over a fleet of sample file servers, each in a throwaway root, with Debian's
// ansible-playbook and the collection's example playbook (ansible/playbooks/rollout.yml): the
// check-mode preview of every host, then the configure play in batches, run twice (the second
// run finds nothing pending), with a package of the built tessary as the README's command gives
// it (installed by the first run; each preview runs the package's own program). Prints Ansible's
// own output and the hosts per minute of each run.
//   fleet_bench [--hosts N]   (as root; see scripts/fleet-bench.sh)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/system/ansible_fleet.h"

int main(int argc, char** argv) {
  int hosts = 8;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--hosts") == 0) hosts = std::atoi(argv[i + 1]);
  if (hosts < 1) {
    std::fprintf(stderr, "usage: fleet_bench [--hosts N]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point laying = Clock::now();
  tessary_test::AnsibleFleet fleet(hosts, false);
  std::printf("%d sample hosts laid in %.1f s\n", hosts, std::chrono::duration<double>(Clock::now() - laying).count());
  const std::string playbook = std::string(TESSARY_SOURCE_DIR) + "/ansible/playbooks/rollout.yml";
  const std::string options = "-e tessary_package=" + fleet.package();
  int status = 0;
  for (const char* run : {"first rollout", "second rollout"}) {
    const Clock::time_point start = Clock::now();
    const tessary_test::AnsibleFleet::Run played = fleet.play(playbook, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("== %s: exit status %d, %.1f s, %.0f hosts per minute\n%s%s", run, played.status, seconds,
                hosts * 60 / seconds, played.out.c_str(), played.err.c_str());
    status = status != 0 ? status : played.status;
  }
  return status;
}
