#!/usr/bin/env bash
# Live video through a bottleneck (run by hand, as root): p2psink -> p2psrc between two network
# namespaces whose only path is tools/udp-relay limited to a rate with a bounded queue. Two runs:
#
#   fixed     the 2160p60 test stream of compare.sh (~40 Mbit/s, made once) sent as it was encoded,
#             through LINK_MBIT (20) Mbit/s: frames received in each second, goodput (the bits that
#             arrived over the time from the first frame's arrival to the last's, not the whole seconds
#             counted) against the link, latency of the frames that arrive (stamp.py)
#   adaptive  a live x264enc at ABR_KBPS (8000) of snow at ABR_CAPS (1080p30) behind p2psink
#             adaptive-bitrate=true, through ABR_LINK_MBIT (4) Mbit/s: when the encoder's bit rate
#             first falls to the link's, and the frames lost and their latency from SETTLE (3) s after
#             the first frame (live.py; a live 2160p60 encode needs more cores than a 2-core machine has)
#
#   bash bench/e2e/bottleneck.sh [BUILD_DIR]     (default build/release; needs tools/p2p-node,
#                                                tools/udp-relay and the gst-plugin built there)
# RUNS ("fixed adaptive"), SECONDS_PER_RUN (10), QUEUE_MS (50), MAX_BURST (p2psink's max-burst; unset:
# its default) and OUT (BUILD_DIR/bench-bottleneck) narrow or change a run. Prints one JSON line per
# run and keeps them in OUT/results.jsonl.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$root/tests/netns/netns.sh" star 1 -- bash "$0" "$build"
fi

out=${OUT:-$build/bench-bottleneck}
mkdir -p "$out"
node="$build/tools/p2p-node"
relay_bin="$build/tools/udp-relay"
seconds=${SECONDS_PER_RUN:-10}
queue_ms=${QUEUE_MS:-50}
rx_ns=$NETNS_HUB tx_ns=$NETNS_SPOKE_1 hub_addr=$NETNS_HUB_ADDR_1
results="$out/results.jsonl"
: >"$results"
# shellcheck source=bench/e2e/streams.sh
source "$root/bench/e2e/streams.sh"
export GST_PLUGIN_PATH="$build/gst-plugin${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"

# The receiver listens on the hub's loopback, where only the relay reaches it; the sender dials the
# relay with the receiver's peer id. Sets group, rx_head and tx_dial.
receiver_behind_relay() {
  local peer id
  group=$("$node" --new-secret)
  peer=$("$node" --new-secret)
  id=$(echo "$peer" | "$node" --peer-id)
  rx_head="p2psrc group-secret=$group peer-secret=$peer mdns=false listen-address=/ip4/127.0.0.1/udp/9301/quic-v1 log-config=warn"
  tx_dial="mdns=false dial-addresses=/ip4/$hub_addr/udp/9300/quic-v1/p2p/$id"
}

start_relay() { # MBIT TAG
  ip netns exec "$rx_ns" "$relay_bin" --listen "$hub_addr:9300" --forward 127.0.0.1:9301 \
    --rate-mbit "$1" --queue-ms "$queue_ms" >"$2.relay.json" 2>&1 &
  relay=$!
}

stop_relay() { kill -TERM "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true; }

fixed_run() {
  local link=${LINK_MBIT:-20} tag="$out/fixed"
  encode 2160p60 3840 2160 60 40000 240
  receiver_behind_relay
  start_relay "$link" "$tag"
  ip netns exec "$rx_ns" /usr/bin/python3 "$root/bench/e2e/stamp.py" receive $((seconds + 4)) \
    "$rx_head" >"$tag.rx.json" &
  local receiver=$!
  sleep 1
  ip netns exec "$tx_ns" /usr/bin/python3 "$root/bench/e2e/stamp.py" send "$out/2160p60.h264" 60 "$seconds" \
    "p2psink group-secret=$group $tx_dial log-config=warn" 3840x2160 >"$tag.tx.json"
  wait "$receiver"
  stop_relay
  /usr/bin/python3 - "$tag" "$link" >>"$results" <<'PY'
import json, sys
tag, link = sys.argv[1], float(sys.argv[2])
last = lambda path: json.loads([l for l in open(path) if l.startswith("{")][-1])
rx, tx = last(tag + ".rx.json"), last(tag + ".tx.json")
per_second = rx["buffers_per_second"]
print(json.dumps({"run": "fixed", "link_mbit": link, "sent": tx["frames"], "received": rx["frames"],
                  "received_per_second": per_second,
                  "goodput_mbit": rx["goodput_mbit"],
                  "latency_ms": rx["latency_ms"], "steady_latency_ms": rx["steady_latency_ms"],
                  "relay": last(tag + ".relay.json")}))
PY
  tail -n 1 "$results"
}

adaptive_run() {
  local link=${ABR_LINK_MBIT:-4} kbps=${ABR_KBPS:-8000} tag="$out/adaptive"
  local caps=${ABR_CAPS:-video/x-raw,width=1920,height=1080,framerate=30/1}
  receiver_behind_relay
  start_relay "$link" "$tag"
  ip netns exec "$rx_ns" /usr/bin/python3 "$root/bench/e2e/live.py" receive $((seconds + 4)) "$rx_head" \
    "$tag.rx.log" &
  local receiver=$!
  sleep 1
  ip netns exec "$tx_ns" /usr/bin/python3 "$root/bench/e2e/live.py" send "$seconds" \
    "videotestsrc is-live=true pattern=snow ! $caps ! x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=$kbps vbv-buf-capacity=200 key-int-max=60 ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! p2psink name=sink group-secret=$group $tx_dial adaptive-bitrate=true max-bitrate=$kbps ${MAX_BURST:+max-burst=$MAX_BURST} log-config=warn" \
    "$tag.tx.log"
  wait "$receiver"
  stop_relay
  /usr/bin/python3 "$root/bench/e2e/live.py" join "$tag.tx.log" "$tag.rx.log" "$link" "${SETTLE:-3}" |
    /usr/bin/python3 -c 'import json, sys; r = json.load(sys.stdin); print(json.dumps({"run": "adaptive", **r}))' \
    >>"$results"
  tail -n 1 "$results"
}

for run in ${RUNS:-fixed adaptive}; do
  "${run}_run"
done
