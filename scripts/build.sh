#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> [extra cmake arguments]
set -euo pipefail
dir=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$here" -B "$here/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$here/$dir" -j"$(nproc)"
