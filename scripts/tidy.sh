#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every tracked C++ source: the tool, the
# support library, the tests, the stand-ins, the benchmarks and the fuzz targets. Exits non-zero
# on any finding. The compile commands come from build-clang-tidy/, configured (never built)
# with clang and with the fuzz targets on, so that every source has one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=$here/build-clang-tidy

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARY_TESTS=ON -DTESSARY_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# run-clang-tidy checks only what the compile commands name: a source missing there would go
# unchecked without a word, so that is an error of its own.
mapfile -t sources < <(git ls-files '*.cpp')
missing=0
for source in "${sources[@]}"; do
  if ! grep -qF "\"file\": \"$here/$source\"" "$build/compile_commands.json"; then
    echo "tidy: $source has no compile command in $build" >&2
    missing=1
  fi
done
[ $missing -eq 0 ]

# Only the findings are shown: not each clang-tidy command line, nor the count of the warnings
# in system headers that clang-tidy leaves out.
status=0
run-clang-tidy -p "$build" -j "$(nproc)" -quiet '\.cpp$' 2>&1 |
  sed -E -e 's/\x1b\[[0-9;]*m//g' -e '/^clang-tidy(-[0-9]+)? /d' -e '/^[0-9]+ warnings? generated\.$/d' ||
  status=$?
if [ $status -ne 0 ]; then
  echo "tidy: clang-tidy findings above (checks in .clang-tidy)" >&2
fi
exit $status
