#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds tessary with its stand-ins and runs it on the
# built-in sample host inside a throwaway root. Run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup-deps.sh
scripts/build.sh build-demo -DTESSARY_TESTS=ON

echo "\$ tessary -v"
build-demo/tessary -v
build-demo/tests/tessary_demo
