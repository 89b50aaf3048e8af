#!/usr/bin/env bash
# Time from the later of two nodes starting to its first frame, discovery by mDNS only: a sender runs in
# one private network namespace, then a receiver starts in a second one on the same virtual LAN and
# reports when its first frame arrived. Repeated RUNS times (default 20), each value printed as it comes,
# then the median and the maximum in milliseconds. Needs root and a release build; run by hand:
# bash bench/node_first_frame.sh [build/release] [runs]
# The sender takes a new identity per run of the script unless SENDER_SECRET (a `p2p-node --new-secret`)
# fixes it: which of the two nodes dials depends on their peer ids, so series compared should share it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-20}
node="$build/tools/p2p-node"
suffix=$$
a="ffa$suffix"
b="ffb$suffix"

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
sender_identity=()
[ -n "${SENDER_SECRET:-}" ] && sender_identity=(--peer-secret "$SENDER_SECRET")
ip netns exec "$a" "$node" --group-secret "$group" "${sender_identity[@]}" --send --frame-size 50000 --rate 30 \
  --quiet >/dev/null &
sender_pid=$!
sleep 2

values_ms=()
for run in $(seq 1 "$runs"); do
  summary=$(ip netns exec "$b" "$node" --group-secret "$group" --frames 1 --seconds 30 --quiet | grep '"mode":"receive"')
  first=$(sed -E 's/.*"first_frame_seconds":([0-9.]+|null).*/\1/' <<<"$summary")
  echo "{\"run\":$run,\"first_frame_seconds\":$first}"
  # A run without a frame counts as the whole 30 s it waited.
  [ "$first" = null ] && first=30
  values_ms+=("$(awk -v s="$first" 'BEGIN { printf "%.0f", s * 1000 }')")
done

sorted=$(printf '%s\n' "${values_ms[@]}" | sort -n)
median=$(awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$sorted")
max=$(tail -n 1 <<<"$sorted")
echo "{\"runs\":$runs,\"median_ms\":$median,\"max_ms\":$max,\"values_ms\":[$(paste -sd, <<<"$sorted")]}"
