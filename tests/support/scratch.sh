# shellcheck shell=bash
# A test script's scratch directory, $work, and the background processes it starts, whose pids it adds
# to the array pids: at exit, every one of them still running is ended and the directory removed.
# Sourced once the script runs where it will stay (after any exec into a network namespace).
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
