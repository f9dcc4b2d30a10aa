#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a bounded time:
# fuzz.sh [seconds-per-target]. Inputs go up to 1 MiB: deep nesting and long frames need room, and
# no file or reply tessary reads is usefully larger for finding faults. Exits non-zero when any
# target finds a crash, hang or leak; the input that caused it is left in build-fuzz/artifacts/<target>/.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-fuzz

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARY_TESTS=OFF -DTESSARY_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_targets -j"$(nproc)"

status=0
summary=()
for target in "$build"/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  seeds=$here/fuzz/corpus/$name
  # New inputs go to the first corpus directory, so the seeds in the repository stay as they are.
  work=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$work" "$artifacts"
  log=$build/logs/$name.log
  mkdir -p "${log%/*}"
  dict=()
  [[ -f $here/fuzz/$name.dict ]] && dict=(-dict="$here/fuzz/$name.dict")
  echo "== fuzz_$name for ${seconds}s"
  rc=0
  "$target" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -max_len=1048576 -timeout=5 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [[ $rc -eq 0 ]]; then
    summary+=("$(printf '%-16s %12s executions  ok' "$name" "${runs:-?}")")
  else
    status=1
    summary+=("$(printf '%-16s %12s executions  FAILED (exit %d), see %s' "$name" "${runs:-?}" "$rc" "$log")")
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*invariant broken|artifact_prefix|Test unit written)' "$log" | head -n 8 || true
  fi
done

echo "== executions per target"
printf '%s\n' "${summary[@]}"
exit $status
