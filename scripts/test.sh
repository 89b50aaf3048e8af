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

configure_and_build build/release all -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite release build/release

# The fault tests (label faults) run in the release build only: they take tens of seconds each and
# exercise processes, not memory safety beyond what the release run already does. The target asan_tests
# builds the programs of every other test and what they start.
configure_and_build build/asan asan_tests -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DBUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan build/asan -LE '^faults$'

# The tests labelled tsan, built through the target that depends on exactly their programs. The bridge
# and the stack each bring their own suppressions.
configure_and_build build/tsan tsan_tests -DCMAKE_BUILD_TYPE=Debug -DENABLE_TSAN=ON -DBUILD_BENCHMARKS=OFF
tsan_options="halt_on_error=1:second_deadlock_stack=1"
TSAN_OPTIONS="suppressions=$root/bridge/tsan.supp:$tsan_options" \
  run_suite tsan-bridge build/tsan -L '^tsan$' -L '^bridge$'
TSAN_OPTIONS="suppressions=$root/netstack/tsan.supp:$tsan_options" \
  run_suite tsan-stack build/tsan -L '^tsan$' -LE '^bridge$'

configure_and_build build/fuzz all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_FUZZING=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
run_suite fuzz build/fuzz -L fuzz

printf '%s\n' "${timings[@]}"
echo "tests: $passed passed, $failed failed"
exit $status
