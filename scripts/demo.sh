#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds tessary with its stand-ins and runs it on the
# built-in sample host inside a throwaway root. Run as root.
# --with-dc: the stand-in agent serves a test domain controller (Samba's AD DC for the sample
# domain, in a throwaway root of its own) and the demo ends with Samba's net checking the join.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup-deps.sh
scripts/build.sh build-demo -DTESSARY_TESTS=ON

echo "\$ tessary -v"
build-demo/tessary -v
build-demo/tests/tessary_demo "$@"
