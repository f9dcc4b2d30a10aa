#!/usr/bin/env bash
# Times a rollout with Debian's ansible-playbook and the collection's example playbook over a
# fleet of sample file servers, each in a throwaway root (see README, "Many servers").
# Prints each rollout's ratio to its limit (hosts × one tessary -c / cores) and the CPU time of
# Ansible's processes, tessary's and dpkg's. Run as root on Debian 12, on two cores for instance:
#   taskset -c 0,1 scripts/fleet-bench.sh [--hosts N] [--forks N]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if [ "$(id -u)" -ne 0 ]; then
  echo "fleet-bench: run as root (the fleet lives in throwaway roots, which need it)" >&2
  exit 1
fi
scripts/setup-deps.sh
scripts/build.sh build -DTESSARY_TESTS=ON
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
exec build/bench/fleet_bench "$@"
