#!/usr/bin/env bash
# The main job as README.md shows it, for a few seconds: scripts/run.sh (both halves on this machine)
# reports the latency of the stamped frames on its status lines and in its summary; the two halves as the
# page runs them on two machines (scripts/p2p_send.sh, scripts/p2p_receive.sh, here in two network
# namespaces) decode the stream and claim no latency.
#   docs_main_job_test.sh SOURCE_DIR BUILD_DIR
# The pages' commands are looked up literally.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
readme=$source_dir/README.md

fail() { echo "docs_main_job_test: $*" >&2; exit 1; }
show() { echo "--- $1"; cat "$1"; }
# shellcheck source=tests/docs/page_commands.sh
source "$source_dir/tests/docs/page_commands.sh"

# The two halves of the page's second section, inside the namespaces that netns.sh made.
if [ "${3:-}" = --two-machines ]; then
  work=$4
  cd "$source_dir"
  group=$("$build/tools/p2p-node" --new-secret)
  send=$(page_command "$readme" "P2P_GROUP_SECRET=SECRET bash scripts/p2p_send.sh")
  receive=$(page_command "$readme" "P2P_GROUP_SECRET=SECRET RUN_SECONDS=30 bash scripts/p2p_receive.sh")
  send=${send/=SECRET /=$group } receive=${receive/=SECRET /=$group }
  receive=${receive/RUN_SECONDS=30/RUN_SECONDS=4}
  export BUILD_DIR=$build PNG=$work/two-machines.png
  timeout 60 ip netns exec "$NETNS_HUB" bash -c "$send" >"$work/two-sender.log" 2>&1 &
  sender=$!
  status=0
  timeout 60 ip netns exec "$NETNS_SPOKE_1" bash -c "$receive" >"$work/two-receiver.log" 2>&1 || status=$?
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  [ "$status" -eq 0 ] || { show "$work/two-receiver.log"; show "$work/two-sender.log"; fail "$receive ended with status $status"; }
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

page_command "$readme" "bash scripts/build.sh && bash scripts/run.sh" >/dev/null
(cd "$source_dir" && RUN_SECONDS=4 BUILD_DIR="$build" OUT_DIR="$work" timeout 90 bash scripts/run.sh) >"$work/run.log" 2>&1 ||
  { show "$work/run.log"; show "$work/sender.log"; fail "scripts/run.sh failed"; }
[ -s "$work/tamsel-frame.png" ] || { show "$work/run.log"; fail "scripts/run.sh wrote no frame"; }
# Every status line from the first stamped frame on has the second's latency (p50 no more than p99), or
# says that no stamped frame came in that second.
latency_lines=$(sed -n '/^t=.* latency(p2psink->p2psrc): p50=/,$p' "$work/run.log" | grep '^t=' | grep -v 'playing=0' || true)
measured=0
while read -r line; do
  [ -n "$line" ] || continue
  [[ $line == *" latency(p2psink->p2psrc): no stamped frames" ]] && continue
  [[ $line =~ latency\(p2psink-\>p2psrc\):\ p50=([0-9.]+)ms\ p99=([0-9.]+)ms$ ]] ||
    { show "$work/run.log"; fail "a status line without the second's latency: $line"; }
  awk -v p50="${BASH_REMATCH[1]}" -v p99="${BASH_REMATCH[2]}" 'BEGIN { exit !(p50 > 0 && p50 <= p99) }' ||
    fail "p50 above p99 or zero: $line"
  measured=$((measured + 1))
done <<<"$latency_lines"
[ "$measured" -ge 2 ] || { show "$work/run.log"; fail "$measured status lines show a latency"; }
summary=$(grep '^summary: ' "$work/run.log") || { show "$work/run.log"; fail "no summary line"; }
# Every frame that left p2psrc carried the sender's stamp.
[[ $summary =~ latency\(p2psink-\>p2psrc\):\ p50=[0-9.]+ms\ p99=[0-9.]+ms\ max=[0-9.]+ms\ stamped=[1-9][0-9]*\ unstamped=0\ rejected=0$ ]] ||
  fail "the summary has no latency over the run, or unstamped frames or rejected stamps: $summary"
echo "scripts/run.sh: $measured status lines with latency; $summary"

bash "$source_dir/tests/netns/netns.sh" star 1 -- bash "$0" "$source_dir" "$build" --two-machines "$work"
grep -q '^summary: frames=[1-9]' "$work/two-receiver.log" || { show "$work/two-receiver.log"; fail "the two halves decoded nothing"; }
! grep -q 'latency' "$work/two-receiver.log" || { show "$work/two-receiver.log"; fail "the two-machine receiver claims a latency"; }
echo "README.md's two halves: $(grep '^summary: ' "$work/two-receiver.log"), no latency claimed"
echo "docs_main_job_test: all checks passed"
