#!/usr/bin/env bash
# Time from the later of two nodes starting to its first frame, discovery by mDNS only: a sender runs in
# one private network namespace, then a receiver starts in a second one on the same virtual LAN and
# reports when its first frame arrived. Repeated RUNS times (default 20), each value printed as it comes
# with the node that dialled (of two nodes the one with the smaller peer id dials), then the median and
# the maximum in milliseconds over all runs and for each dialling side. Needs root and a release build;
# run by hand:
#   bash bench/node_first_frame.sh [build/release] [runs]
# Environment:
#   SENDER_SECRET  the sender's identity secret (a text from `p2p-node --new-secret`), so that series are
#                  comparable; by default the sender takes a new identity every series. Each receiver
#                  takes a new identity every run either way.
#   START_GAP_MS   a pause before each receiver starts (default 0: one right after the other). A sender
#                  multicasts its mDNS answer at most every 250 ms, and queries that arrive meanwhile share
#                  the next one; a receiver that must dial learns of the sender only from that answer, so
#                  back-to-back starts (several a second) show that spacing in the receiver-dials group.
#   LOG_CONFIG     log directives for both nodes (e.g. "info,p2p::swarm=trace"), written with their
#   LOG_DIR        microsecond time stamps to LOG_DIR/sender.log and LOG_DIR/receiver-RUN.log
#                  (LOG_DIR defaults to a new folder under /tmp when LOG_CONFIG is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-20}
node="$build/tools/p2p-node"
suffix=$$
a="ffa$suffix"
b="ffb$suffix"
log_config=${LOG_CONFIG:-warn}
start_gap=$(awk -v ms="${START_GAP_MS:-0}" 'BEGIN { printf "%.3f", ms / 1000 }')
log_dir=/dev/null
if [ -n "${LOG_CONFIG:-}" ]; then
  log_dir=${LOG_DIR:-$(mktemp -d /tmp/first-frame-logs.XXXXXX)}
  mkdir -p "$log_dir"
fi
log_file() { [ "$log_dir" = /dev/null ] && echo /dev/null || echo "$log_dir/$1.log"; }

cleanup() {
  [ -n "${sender_pid:-}" ] && kill "$sender_pid" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip link add "va$suffix" type veth peer name "vb$suffix"
ip link set "va$suffix" netns "$a"
ip link set "vb$suffix" netns "$b"
ip -n "$a" addr add 10.214.0.1/24 dev "va$suffix"
ip -n "$b" addr add 10.214.0.2/24 dev "vb$suffix"
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" link set "va$suffix" up
ip -n "$b" link set "vb$suffix" up
ip -n "$a" route add 224.0.0.0/4 dev "va$suffix"
ip -n "$b" route add 224.0.0.0/4 dev "vb$suffix"

group=$("$node" --new-secret)
sender_secret=${SENDER_SECRET:-$("$node" --new-secret)}
sender_id=$("$node" --peer-id <<<"$sender_secret")
echo "{\"sender\":\"$sender_id\"}"
ip netns exec "$a" "$node" --group-secret "$group" --peer-secret "$sender_secret" --send --frame-size 50000 \
  --rate 30 --quiet --log-config "$log_config" >"$(log_file sender)" &
sender_pid=$!
sleep 2

# "median max" of the millisecond values given as arguments ("null null" for none).
median_max() {
  [ $# -eq 0 ] && { echo "null null"; return; }
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    print ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
}
# A JSON summary of the values given as arguments.
summary_of() {
  local stats sorted
  read -r -a stats <<<"$(median_max "$@")"
  sorted=$(printf '%s\n' "$@" | sort -n | paste -sd,)
  echo "\"runs\":$#,\"median_ms\":${stats[0]},\"max_ms\":${stats[1]},\"values_ms\":[$sorted]"
}

all_ms=()
receiver_dials_ms=()
sender_dials_ms=()
for run in $(seq 1 "$runs"); do
  sleep "$start_gap"
  receiver_secret=$("$node" --new-secret)
  receiver_id=$("$node" --peer-id <<<"$receiver_secret")
  # Peer ids of one key type have the same length, and base58's digits are in ASCII order, so the
  # texts compare as the ids do.
  dialer=sender
  [[ "$receiver_id" < "$sender_id" ]] && dialer=receiver
  output=$(ip netns exec "$b" "$node" --group-secret "$group" --peer-secret "$receiver_secret" --frames 1 \
    --seconds 30 --quiet --log-config "$log_config")
  [ "$log_dir" != /dev/null ] && grep -v '"mode":"receive"' <<<"$output" >"$log_dir/receiver-$run.log" || true
  summary=$(grep '"mode":"receive"' <<<"$output")
  first=$(sed -E 's/.*"first_frame_seconds":([0-9.]+|null).*/\1/' <<<"$summary")
  echo "{\"run\":$run,\"dialer\":\"$dialer\",\"first_frame_seconds\":$first}"
  # A run without a frame counts as the whole 30 s it waited.
  [ "$first" = null ] && first=30
  ms=$(awk -v s="$first" 'BEGIN { printf "%.0f", s * 1000 }')
  all_ms+=("$ms")
  if [ "$dialer" = receiver ]; then receiver_dials_ms+=("$ms"); else sender_dials_ms+=("$ms"); fi
done

echo "{\"dialer\":\"receiver\",$(summary_of "${receiver_dials_ms[@]}")}"
echo "{\"dialer\":\"sender\",$(summary_of "${sender_dials_ms[@]}")}"
echo "{$(summary_of "${all_ms[@]}")}"
[ "$log_dir" != /dev/null ] && echo "{\"logs\":\"$log_dir\"}" || true
