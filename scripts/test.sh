#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: the release build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the multi-threaded parts (bridge, runtime, swarm,
# ping, QUIC transport) under ThreadSanitizer, and a short bounded run of every fuzz target. Ends with one line "tests: N passed, N failed".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}

setup_started=$SECONDS
bash scripts/setup.sh

passed=0
failed=0
status=0
# One line per step, printed at the end: where the time goes.
timings=("setup: $((SECONDS - setup_started)) s")

# run_suite NAME BUILD_DIR [ctest arguments...]: runs ctest, adds its counts, remembers a failure.
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  local log="$dir/ctest-$name.log"
  local started=$SECONDS
  set +e
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local total fail
    fail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" -eq 0 ] || status=1
  timings+=("tests $name: $((SECONDS - started)) s")
}

# configure_and_build BUILD_DIR "TARGET..." [cmake options...]
configure_and_build() {
  local dir=$1 targets=$2
  shift 2
  local started=$SECONDS
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
  timings+=("build $dir: $((SECONDS - started)) s")
}

# The tests spend most of their time waiting on sockets, timers and child processes, so the next
# configurations build while they run, at the lowest CPU priority: a test gets the processor whenever it
# wants it. Tests that assert on latency (label faults) or need the machine to themselves (RUN_SERIAL,
# label serial) never run beside a build.
beside_build_excluded='^(faults|serial)$'

# start_builds "BUILD_DIR TARGETS [cmake options...]"...: configures and builds each, one after the other,
# in the background, the output in BUILD_DIR.log. finish_builds waits for them, prints their output and
# ends the run if one failed.
build_timings=$(mktemp)
trap 'rm -f "$build_timings"' EXIT
start_builds() {
  background_logs=()
  local build_job
  for build_job in "$@"; do
    background_logs+=("${build_job%% *}.log")
  done
  (
    for build_job in "$@"; do
      # shellcheck disable=SC2086
      set -- $build_job
      dir=$1 targets=$2 started=$SECONDS
      shift 2
      mkdir -p "$(dirname "$dir")"
      {
        cmake -S . -B "$dir" -G Ninja "$@" >/dev/null &&
          nice -n 19 cmake --build "$dir" -j "$jobs" --target "$targets"
      } >"$dir.log" 2>&1 || exit 1
      echo "build $dir: $((SECONDS - started)) s (beside tests)" >>"$build_timings"
    done
  ) &
  background_pid=$!
}
finish_builds() {
  local rc=0 log
  wait "$background_pid" || rc=$?
  for log in "${background_logs[@]}"; do
    if [ -f "$log" ]; then cat "$log"; fi
  done
  if [ "$rc" -ne 0 ]; then
    echo "build failed (see ${background_logs[*]})" >&2
    exit 1
  fi
  mapfile -t -O "${#timings[@]}" timings <"$build_timings"
  : >"$build_timings"
}

# run_alone NAME BUILD_DIR [ctest arguments...]: of the tests these arguments select, those labelled faults
# or serial, when there are any; run with no build beside them.
run_alone() {
  local name=$1 dir=$2
  shift 2
  # Listed first, then searched: grep -q ending the pipe early would fail ctest -N under pipefail.
  local listed
  listed=$(ctest --test-dir "$dir" -N -L "$beside_build_excluded" "$@")
  if grep -q 'Test *#' <<<"$listed"; then
    run_suite "$name" "$dir" -L "$beside_build_excluded" "$@"
  fi
}

configure_and_build build/release all -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The fault tests (label faults) run in the release build only: they take tens of seconds each and
# exercise processes, not memory safety beyond what the release run already does. The target asan_tests
# builds the programs of every other test and what they start; tsan_tests those of the tests labelled tsan.
start_builds "build/asan asan_tests -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DBUILD_BENCHMARKS=OFF"
run_suite release build/release -LE "$beside_build_excluded"
finish_builds
run_alone release-alone build/release

start_builds "build/tsan tsan_tests -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DBUILD_BENCHMARKS=OFF"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite asan build/asan -LE "$beside_build_excluded"
finish_builds
run_alone asan-alone build/asan -LE '^faults$'
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# The bridge and the stack each bring their own ThreadSanitizer suppressions.
start_builds "build/fuzz all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_FUZZING=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
tsan_options="halt_on_error=1:second_deadlock_stack=1"
tsan_bridge="suppressions=$root/bridge/tsan.supp:$tsan_options"
tsan_stack="suppressions=$root/netstack/tsan.supp:$tsan_options"
TSAN_OPTIONS=$tsan_bridge run_suite tsan-bridge build/tsan -L '^tsan$' -L '^bridge$' -LE "$beside_build_excluded"
TSAN_OPTIONS=$tsan_stack run_suite tsan-stack build/tsan -L '^tsan$' -LE '^(bridge|faults|serial)$'
finish_builds
TSAN_OPTIONS=$tsan_bridge run_alone tsan-bridge-alone build/tsan -L '^tsan$' -L '^bridge$'
TSAN_OPTIONS=$tsan_stack run_alone tsan-stack-alone build/tsan -L '^tsan$' -LE '^bridge$'

# Each fuzz target keeps a processor busy for its whole run.
run_suite fuzz build/fuzz -L fuzz

printf '%s\n' "${timings[@]}"
echo "tests: $passed passed, $failed failed"
exit $status
