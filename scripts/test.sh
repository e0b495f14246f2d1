#!/usr/bin/env bash
# Installs the dependencies, checks the layers' includes and the format, builds, runs
# clang-tidy (over every source in CI, else over those changed since .ci/tidy-base), and runs
# every test. In CI (CI=true, or
# TARVO_SANITIZE_TESTS=1) two sanitizer builds follow, each in a folder of its own:
#   build-asan: AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (leak checking
#     on) run the unit tests; with TARVO_ASAN_IT=1 the integration tests too (the daemon and
#     the tools they start are built with them).
#   build-tsan: ThreadSanitizer runs the unit tests of the parts that run threads
#     (TSAN_FILTER below).
# Every sanitizer report, of a test program or of a process it started (a daemon killed or
# stopped by a test has no terminal), is written to a file of one folder (`log_path`); the
# stage fails when that folder is not empty. The suppressions in tests/sanitizers/ name only
# third-party libraries, each with its reason. Then the fuzz targets (scripts/fuzz.sh) run for
# a short time each. Each stage prints how long it took. CI has 90 minutes: a stage that could
# not finish inside them on a cold compiler cache is skipped, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys on paths relative to the checkout, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/deps.sh
bash scripts/check_layers.sh
bash scripts/check_format.sh
bash scripts/build.sh
bash scripts/check_tidy.sh
ctest --test-dir build --output-on-failure --timeout 900 -j"${JOBS:-2}"

if [ "${CI:-}" != "true" ] && [ "${TARVO_SANITIZE_TESTS:-}" != "1" ]; then
  exit 0
fi

JOBS="${JOBS:-2}"
SUPP="$PWD/tests/sanitizers"
REPORTS="$(mktemp -d)"
trap 'rm -rf "$REPORTS"' EXIT

# Runs one test program ("$@") with its reports going to $REPORTS/<name>/; fails when the
# program fails or any process left a report.
run_checked() {
  local name=$1
  shift
  local dir="$REPORTS/$name" status=0 start=$SECONDS
  mkdir -p "$dir"
  ASAN_OPTIONS="detect_leaks=1:log_path=$dir/asan" \
    LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$dir/ubsan" \
    TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:halt_on_error=0:second_deadlock_stack=1:log_path=$dir/tsan" \
    "$@" || status=$?
  echo "$name: ran in $((SECONDS - start)) s, exit status $status"
  if [ -n "$(ls -A "$dir")" ]; then
    for f in "$dir"/*; do
      echo "==== sanitizer report $f"
      cat "$f"
    done
    status=1
  fi
  return "$status"
}

# Runs a test program ("$@") as two gtest shards side by side, one per core, each through
# run_checked; each shard's output is kept apart and printed once both have ended.
run_sharded() {
  local name=$1 status=0 out shard
  shift
  out="$(mktemp -d -p "$REPORTS")"
  local pids=()
  for shard in 0 1; do
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard run_checked "$name-$shard" "$@" \
      >"$out/$shard.log" 2>&1 &
    pids+=($!)
  done
  for shard in 0 1; do
    wait "${pids[$shard]}" || status=1
    cat "$out/$shard.log"
  done
  rm -rf "$out"
  return "$status"
}

# Starts a stage only when it can still end within CI's time (its cold-cache length given, with
# some margin over what was measured on this 2-core machine: asan 18 min, tsan 13-25, fuzz 11),
# leaving a quarter of an hour of the 90 minutes to spare.
within_budget() {
  local stage=$1 needs=$2 budget=$((75 * 60))
  if ((SECONDS + needs > budget)); then
    echo "$stage: SKIPPED, $SECONDS s of CI's time are used and it needs up to $needs s"
    return 1
  fi
}

# Debian's protobuf, gRPC and absl are not built with ThreadSanitizer, and an object that sees
# their headers with __SANITIZE_THREAD__ defined disagrees with their layout (CMakeLists.txt
# compiles the ones it lists without it). Fails when the compiler's record of the headers of
# an object ($1/.ninja_deps) names one of theirs and the object was compiled with the macro.
check_tsan_abi() {
  local deps
  deps=$(mktemp)
  ninja -C "$1" -t deps >"$deps"
  python3 - "$deps" "$1/compile_commands.json" <<'PY'
import json, re, shlex, sys
theirs = re.compile(r"^/usr/include/(grpc|grpcpp|grpc\+\+|google/protobuf|absl)/|/generated/proto/")
plain = set()
for e in json.load(open(sys.argv[2])):
    args = shlex.split(e["command"])
    if "-U__SANITIZE_THREAD__" in args:
        plain.add(args[args.index("-o") + 1])
wrong = set()
obj = None
for line in open(sys.argv[1]):
    if line and not line[0].isspace():
        obj = line.split(":", 1)[0]
    elif obj and theirs.search(line.strip()) and obj not in plain:
        wrong.add(obj)
for o in sorted(wrong):
    print(f"tsan: {o} includes protobuf or gRPC headers but keeps __SANITIZE_THREAD__: "
          "add its source to TARVO_GRPC_USERS in CMakeLists.txt")
sys.exit(1 if wrong else 0)
PY
  local status=$?
  rm -f "$deps"
  return "$status"
}

failed=0
if within_budget asan $((20 * 60)); then
  start=$SECONDS
  # Line tables only (-g1): enough for the reports' stack traces, and quicker to compile and link.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF >/dev/null
  targets=(unit_tests)
  if [ "${TARVO_ASAN_IT:-}" = "1" ]; then targets+=(it_tests); fi
  cmake --build build-asan -j"$JOBS" --target "${targets[@]}"
  echo "asan: built in $((SECONDS - start)) s"
  run_sharded asan-unit ./build-asan/unit_tests || failed=1
  # The integration tests under the sanitizers take about 35 minutes more (build and run), more
  # than CI's time allows: TARVO_ASAN_IT=1 runs them. The concurrent-changes and crash stress
  # tests stay in the ordinary run only: at the sanitizer's pace their clients give up after 5 s,
  # and an install over a running version whose client left fails and keeps the version it
  # downloaded (as any failed install over does), which their end-state check does not allow.
  if [ "${TARVO_ASAN_IT:-}" = "1" ]; then
    run_checked asan-it ./build-asan/it_tests --gtest_filter='-ConcurrentChanges*:UpdateCrash*' ||
      failed=1
  fi
fi

# The threads' owners and users: the runtime, tasks and contexts, the log writers, the HTTP
# server and its controller (restart, graceful shutdown), the middleware's watchdog, the
# service manager's notification task, wake-ups and locks, the configuration reload, the
# command receiver (its cycle, ping task and detached commands against a loopback broker), the
# progress reports, the update scheduler, the keystore refresh, the version check, the HTTP
# client's cancellation and the command runner.
TSAN_FILTER='RuntimeTest.*:BackgroundTaskTest.*:TaskGroupTest.*:ContextTest.*:ChannelTest.*'
TSAN_FILTER+=':LineQueueTest.*:RotatingWriterTest.*:StandardLoggerTest.*'
TSAN_FILTER+=':HttpServerTest.*:ControllerTest.*:StreamingResponseWriterTest.*:Middleware*'
TSAN_FILTER+=':ManagerTest.*:ManagedServiceConfigTest.*:ManagerCancelTest.*:ServiceLocks*'
TSAN_FILTER+=":WakeUpTest.*:InstallerConfigTest.*:Receiver*:ProgressTest.*"
TSAN_FILTER+=':AutoUpdateServicesTest.*:RunUpdateTest.*:KeystoreRefresh*:VersionCheckTest.*'
TSAN_FILTER+=':HttpClientTest.*:CommandRunnerTest.*:SecureChannelTest.*'
if within_budget tsan $((25 * 60)); then
  start=$SECONDS
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DTARVO_TSAN=ON -DTARVO_BENCH=OFF >/dev/null
  cmake --build build-tsan -j"$JOBS" --target unit_tests
  echo "tsan: built in $((SECONDS - start)) s"
  check_tsan_abi build-tsan || failed=1
  run_sharded tsan-unit ./build-tsan/unit_tests --gtest_filter="$TSAN_FILTER" || failed=1
fi

if within_budget fuzz $((15 * 60)); then
  start=$SECONDS
  FUZZ_SECONDS="${FUZZ_SECONDS:-15}" bash scripts/fuzz.sh || failed=1
  echo "fuzz: built and ran in $((SECONDS - start)) s"
fi
echo "test.sh: all stages took $SECONDS s"
exit "$failed"
