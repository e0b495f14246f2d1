#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 in their own build folder, runs each
# target's kept crash inputs (fuzz/regressions/<name>) once, then fuzzes it for a bounded time
# from its seed corpus (fuzz/corpus/<name>). Fails when any target crashes, times out, runs out
# of memory or finds a broken property. New corpus entries go to a temporary folder, never into the
# repository; the input of a finding is kept in the build folder (printed at the end).
#
#   FUZZ_SECONDS  fuzzing time of each target (default 20)
#   FUZZ_TARGETS  the targets to run, separated by blanks (default: all)
#   FUZZ_BUILD    the build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD:-build-fuzz}

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DTARVO_FUZZ=ON -DTARVO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j2

targets=${FUZZ_TARGETS:-$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$PWD/$build/fuzz-findings
mkdir -p "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
for name in $targets; do
  program=$build/fuzz/${name}_fuzz
  limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$name-")
  start=$(date +%s)
  # The kept crash inputs first, each run once: they are often larger than what the fuzzer
  # makes, and as corpus entries they would raise its input size limit.
  regressions=()
  if [ -d "fuzz/regressions/$name" ]; then
    mapfile -t regressions < <(find "fuzz/regressions/$name" -type f)
  fi
  if [ "${#regressions[@]}" -gt 0 ] &&
      ! "$program" "${limits[@]}" "${regressions[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name FAILED on a regression input"
    tail -n 60 "$work/$name.log"
    failed+=("$name")
    continue
  fi
  mkdir -p "$work/$name"
  if "$program" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    echo "fuzz: $name passed ($(( $(date +%s) - start )) s, ${runs:-?} runs," \
      "$(find "$work/$name" -type f | wc -l) new inputs)"
  else
    echo "fuzz: $name FAILED after $(( $(date +%s) - start )) s"
    tail -n 60 "$work/$name.log"
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}; the inputs of the findings are in $artifacts"
  exit 1
fi
echo "fuzz: all targets passed"
