#!/usr/bin/env bash
# Sets up a fresh Debian machine, checks the formatting and the clang-tidy checks of every source,
# builds tessary twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# every test in both builds. Run as root: the system tests run the real binary inside throwaway
# copy-on-write roots.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup-deps.sh
echo "== formatting (at ${SECONDS} s)"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "== clang-tidy (at ${SECONDS} s)"
scripts/tidy.sh
echo "== builds (at ${SECONDS} s)"
# Line tables only (enough for sanitizer reports and backtraces) and the gold linker: the two
# builds take a third less time than with full debugging information and the default linker.
quick=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold)
scripts/build.sh build -DTESSARY_TESTS=ON "${quick[@]}"
scripts/build.sh build-asan -DTESSARY_TESTS=ON -DTESSARY_SANITIZE=ON "${quick[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (plain build, at ${SECONDS} s)"
(cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300) || status=1
echo "== tests (sanitizer build, at ${SECONDS} s)"
(cd build-asan && ctest -j"$(nproc)" --output-on-failure --timeout 300) || status=1
echo "== done in ${SECONDS} s"
exit $status
