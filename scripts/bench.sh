#!/usr/bin/env bash
# The ID export benchmark: builds tessary and runs `tessary -E` for 100,000 users and 100,000
# groups in a throwaway root, against tdbdump, Samba's `net idmap dump` and bare agent round
# trips, then a growth table (see README, "Performance"). Run as root on Debian 12:
#   scripts/bench.sh [--users N] [--runs R] [--growth M1,M2,...] [--growth-runs G]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (the benchmark uses a throwaway root, which needs it)" >&2
  exit 1
fi
scripts/setup-deps.sh
# /usr/bin/time measures each command's wall time and peak memory.
if [ ! -x /usr/bin/time ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends time
fi
scripts/build.sh build -DTESSARY_TESTS=ON
exec build/bench/idexport_bench "$@"
