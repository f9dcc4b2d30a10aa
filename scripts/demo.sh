#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds tessary and shows it on the built-in demo setup.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup-deps.sh
scripts/build.sh build-demo -DTESSARY_TESTS=OFF

echo "\$ tessary -h"
build-demo/tessary -h
echo "\$ tessary -v"
build-demo/tessary -v
