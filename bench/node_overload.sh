#!/usr/bin/env bash
# A sender offering more than loopback carries: `p2p-node --send --wait-peer` with FRAME_SIZE-byte
# synthetic frames at each RATE for RUN_SECONDS to a p2p-node receiver on loopback (no mDNS, the sender
# dialling the receiver's fixed port). One JSON line per run: frames offered, delivered, dropped by the
# sender's connection, goodput (the receiver's video payload bytes over SECONDS) and the delivered
# frames' latency. Run by hand, pinned like the build machine:
# taskset -c 0,1 bash bench/node_overload.sh [build/release] [rates...]
# Settings from the environment: FRAME_SIZE (1000000), RUN_SECONDS (4), PORT (47411).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
shift || true
rates=("$@")
[ ${#rates[@]} -eq 0 ] && rates=(300 500 750 1250)
frame_size=${FRAME_SIZE:-1000000}
seconds=${RUN_SECONDS:-4}
port=${PORT:-47411}
node="$build/tools/p2p-node"
work=$(mktemp -d)

cleanup() {
  [ -n "${receiver_pid:-}" ] && kill "$receiver_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

group=$("$node" --new-secret)
receiver_secret=$("$node" --new-secret)
receiver_id=$("$node" --peer-id <<<"$receiver_secret")

for rate in "${rates[@]}"; do
  # The receiver outlasts the sender's wait for admission and its drain at the end.
  "$node" --group-secret "$group" --peer-secret "$receiver_secret" --no-mdns --quiet \
    --listen "/ip4/127.0.0.1/udp/$port/quic-v1" --seconds "$((seconds + 4))" >"$work/receiver" 2>&1 &
  receiver_pid=$!
  sleep 0.5
  "$node" --group-secret "$group" --send --wait-peer --no-mdns --quiet --frame-size "$frame_size" --rate "$rate" \
    --seconds "$seconds" --dial "/ip4/127.0.0.1/udp/$port/quic-v1/p2p/$receiver_id" >"$work/sender" 2>&1
  wait "$receiver_pid"
  receiver_pid=
  sent=$(grep '"mode":"send"' "$work/sender")
  received=$(grep '"mode":"receive"' "$work/receiver")
  python3 - "$rate" "$seconds" "$sent" "$received" <<'PY'
import json, sys
rate, seconds = float(sys.argv[1]), float(sys.argv[2])
sent, received = json.loads(sys.argv[3]), json.loads(sys.argv[4])
goodput = received["bytes"] / seconds / 1e6
latency = received["latency_ms"] or {}
print(json.dumps({"rate": rate, "offered": sent["frames"], "delivered": received["video_frames"],
                  "dropped": sent["dropped"], "goodput_mb_s": round(goodput, 1),
                  "p50_ms": latency.get("p50"), "p99_ms": latency.get("p99"), "max_ms": latency.get("max"),
                  "sender_cpu_s": sent["cpu_seconds"], "receiver_cpu_s": received["cpu_seconds"]}))
PY
done
