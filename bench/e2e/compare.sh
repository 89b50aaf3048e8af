#!/usr/bin/env bash
# Side-by-side end-to-end comparison of live video transports between two network namespaces (run by
# hand, as root): the same encoded stream at 1080p30 (~8 Mbit/s) and 2160p60 (~40 Mbit/s) over RTP/UDP
# (rtph264pay/udpsink -> udpsrc/rtph264depay), SRT (srtsink/srtsrc), our elements (p2psink -> p2psrc)
# our node alone (p2p-node -> p2p-node, synthetic frames of the stream's average size) and the js-libp2p
# group peer (tests/interop/group_peer.mjs -> the same, frames as for our node), then the highest rate
# each holds without loss at 200 kB frames. Prints a Markdown table and writes the rows as JSON lines.
#
#   bash bench/e2e/compare.sh [BUILD_DIR]     (default build/release; needs tools/p2p-node and the
#                                             gst-plugin built there)
# TRANSPORTS (default "rtp srt p2p node js"), SECONDS_PER_RUN (10), SRT_LATENCY (ms, 20), RATES_200K
# ("30 60 120 240"; empty for none), ROUNDS (1) and OUT (BUILD_DIR/bench-e2e) narrow or change a run.
# Each receiver's per-frame latencies are kept next to its summary (*.rx.latencies).
#
# Latency is the send time carried in the stream (stamp.py appends it to each access unit; p2p-node's
# and the js peer's synthetic frames carry it at their start) up to the receiving application. CPU and
# peak resident memory are the whole processes' (GNU time), CPU divided by the seconds of video sent;
# for the GStreamer transports also the CPU while streaming: the sender's over its sending loop, the
# receiver's from the first frame's arrival to the last, each divided by that window's seconds, which
# leaves out start-up, connection set-up and teardown. Each stream runs over every transport in turn,
# so that the rows compared were measured minutes apart at most. The same work takes tens of percent
# more or less CPU from one minute to the next on a shared machine: with ROUNDS above 1 the whole
# sequence repeats and the report adds each transport's CPU against RTP/UDP's of the same round, as
# the median and range over the rounds (file names then end in -round<N>).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$root/tests/netns/netns.sh" star 1 -- bash "$0" "$build"
fi

out=${OUT:-$build/bench-e2e}
mkdir -p "$out"
stamp=(/usr/bin/python3 "$root/bench/e2e/stamp.py")
node="$build/tools/p2p-node"
js_peer="$root/tests/interop/group_peer.mjs"
seconds=${SECONDS_PER_RUN:-10}
rx_ns=$NETNS_HUB rx_addr=$NETNS_HUB_ADDR_1
tx_ns=$NETNS_SPOKE_1
srt_latency=${SRT_LATENCY:-20}
results="$out/results.jsonl"
: >"$results"
# shellcheck source=bench/e2e/streams.sh
source "$root/bench/e2e/streams.sh"

# Access units of exactly 200 kB: the first access unit of the 1080p30 stream (delimiter, parameter
# sets, key slice) cut or padded with non-zero random bytes (never a start code), so that parsers and
# depayloaders take them for frames; nothing decodes them.
synthetic_200k() {
  local file="$out/200k.h264"
  [ -s "$file" ] && return
  /usr/bin/python3 - "$out/1080p30.h264" "$file" <<'PY'
import os, sys
data = open(sys.argv[1], "rb").read()
aud = b"\x00\x00\x00\x01\x09"
first = data[:data.find(aud, 5)]
with open(sys.argv[2], "wb") as f:
    for _ in range(30):
        unit = first[:200_000] + bytes(b | 1 for b in os.urandom(max(0, 200_000 - len(first))))
        f.write(unit)
PY
}

picture_size() { case $1 in 2160p60) echo 3840x2160 ;; *) echo 1920x1080 ;; esac; }

average_unit() { # FILE -> bytes per access unit
  /usr/bin/python3 -c "import sys; d=open(sys.argv[1],'rb').read(); print(len(d)//max(1,d.count(b'\x00\x00\x00\x01\x09')))" "$1"
}

# gst_run TRANSPORT STREAM FILE RATE: one stamped run over a GStreamer transport.
gst_run() {
  local transport=$1 stream=$2 file=$3 rate=$4 head tail avc_size=""
  case $transport in
    rtp)
      # Whole access units, as p2psrc hands them over, so that the receiver's Python runs once per
      # frame for both (by default rtph264depay pushes a buffer per NAL unit, four per frame here).
      head="udpsrc port=5700 buffer-size=16000000 caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au"
      tail="rtph264pay mtu=1400 config-interval=-1 ! udpsink host=$rx_addr port=5700 sync=false buffer-size=16000000" ;;
    srt)
      head="srtsrc uri=srt://:5701?mode=listener latency=$srt_latency wait-for-connection=true"
      tail="srtsink uri=srt://$rx_addr:5701?mode=caller latency=$srt_latency sync=false wait-for-connection=true" ;;
    p2p)
      # The elements find each other by mDNS on the namespaces' link; p2psink takes avc only.
      local group
      group=$("$node" --new-secret)
      head="p2psrc group-secret=$group log-config=warn"
      tail="p2psink group-secret=$group log-config=warn"
      avc_size=$(picture_size "$stream") ;;
  esac
  local tag="$out/$transport-$stream-$rate$round_suffix"
  LATENCY_DUMP="$tag.rx.latencies" timed "$tag.rx.time" ip netns exec "$rx_ns" "${stamp[@]}" receive $((seconds + 4)) "$head" >"$tag.rx.json" &
  local receiver=$!
  sleep 1  # the receiver's pipeline is up; the sender's first frames would otherwise go nowhere
  timed "$tag.tx.time" ip netns exec "$tx_ns" "${stamp[@]}" send "$file" "$rate" "$seconds" "$tail" $avc_size >"$tag.tx.json"
  wait "$receiver"
  row "$transport" "$stream" "$rate" "$tag"
}

# node_run STREAM FILE RATE: p2p-node to p2p-node with synthetic frames of the stream's average size.
node_run() {
  local stream=$1 file=$2 rate=$3 size tag="$out/node-$1-$3$round_suffix"
  size=$(average_unit "$file")
  local group peer
  group=$("$node" --new-secret)
  peer=$("$node" --new-secret)
  timed "$tag.rx.time" ip netns exec "$rx_ns" "$node" --group-secret "$group" --peer-secret "$peer" --no-mdns --quiet \
    --listen "/ip4/$rx_addr/udp/9100/quic-v1" --seconds $((seconds + 4)) >"$tag.rx.log" &
  local receiver=$!
  local id=""
  for _ in $(seq 50); do
    id=$(sed -n 's/^peer id //p' "$tag.rx.log")
    [ -n "$id" ] && break
    sleep 0.1
  done
  timed "$tag.tx.time" ip netns exec "$tx_ns" "$node" --group-secret "$group" --no-mdns --quiet --send \
    --dial "/ip4/$rx_addr/udp/9100/quic-v1/p2p/$id" --frame-size "$size" --rate "$rate" --seconds "$seconds" \
    >"$tag.tx.log"
  wait "$receiver"
  grep '^{' "$tag.rx.log" >"$tag.rx.json"
  grep '^{' "$tag.tx.log" >"$tag.tx.json"
  row node "$stream" "$rate" "$tag"
}

# js_run STREAM FILE RATE: js-libp2p peer to js-libp2p peer with synthetic frames of the stream's average
# size. The peers stop at the end of their standard input.
js_run() {
  local stream=$1 file=$2 rate=$3 size tag="$out/js-$1-$3$round_suffix"
  size=$(average_unit "$file")
  local group id=""
  group=$("$node" --new-secret)
  sleep $((seconds + 6)) | timed "$tag.rx.time" ip netns exec "$rx_ns" node "$js_peer" --group-secret "$group" \
    --quiet-frames --listen "/ip4/$rx_addr/udp/9101/quic-v1" >"$tag.rx.json" &
  local receiver=$!
  for _ in $(seq 100); do
    id=$(sed -n 's/.*"event":"listening","peer":"\([^"]*\)".*/\1/p' "$tag.rx.json")
    [ -n "$id" ] && break
    sleep 0.1
  done
  sleep $((seconds + 2)) | timed "$tag.tx.time" ip netns exec "$tx_ns" node "$js_peer" --group-secret "$group" \
    --send --stamp --dial "/ip4/$rx_addr/udp/9101/quic-v1/p2p/$id" --frame-size "$size" --rate "$rate" \
    --count $((rate * seconds)) --listen "/ip4/0.0.0.0/udp/0/quic-v1" >"$tag.tx.json"
  wait "$receiver"
  row js "$stream" "$rate" "$tag"
}

# row TRANSPORT STREAM RATE TAG: one JSON line of results from a run's files.
row() {
  /usr/bin/python3 - "$@" "$seconds" "$round" >>"$results" <<'PY'
import json, sys
transport, stream, rate, tag, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], float(sys.argv[5])
round_number = int(sys.argv[6])
def summary(path):  # the last JSON line: the elements may log to the same output
    return json.loads([line for line in open(path) if line.startswith("{")][-1])
def streaming(cpu, window):  # stamp.py's windows; p2p-node and the js peer count their whole run
    return round(cpu / window, 3) if transport in ("rtp", "srt", "p2p") and cpu is not None and window else None
rx, tx = summary(tag + ".rx.json"), summary(tag + ".tx.json")
rxt, txt = json.load(open(tag + ".rx.time")), json.load(open(tag + ".tx.time"))
sent = tx["frames"]
if transport in ("node", "js"):  # synthetic frames: the receiver counts every one from the first
    received = rx["video_frames" if transport == "node" else "frames"]
    lost = sent - received
else:
    received = rx["frames"]
    lost = sent - (rx["first_sequence"] or 0) - received if rx["frames"] else sent
print(json.dumps({"transport": transport, "stream": stream, "rate": rate, "round": round_number,
                  "seconds": seconds, "sent": sent,
                  "received": received, "lost": lost, "missed": rx.get("missed"), "latency_ms": rx["latency_ms"],
                  "steady_latency_ms": rx.get("steady_latency_ms"),
                  "tx_cpu_per_s": round((txt["user"] + txt["system"]) / seconds, 3),
                  "rx_cpu_per_s": round((rxt["user"] + rxt["system"]) / seconds, 3),
                  "tx_streaming_cpu_per_s": streaming(tx.get("cpu_seconds"), tx.get("seconds")),
                  "rx_streaming_cpu_per_s": streaming(rx.get("streaming_cpu_seconds"), rx.get("streaming_seconds")),
                  "tx_rss_mb": round(txt["max_rss_kb"] / 1024, 1), "rx_rss_mb": round(rxt["max_rss_kb"] / 1024, 1)}))
PY
  tail -n 1 "$results" >&2
}

encode 1080p30 1920 1080 30 8000 300
encode 2160p60 3840 2160 60 40000 240
synthetic_200k

export GST_PLUGIN_PATH="$build/gst-plugin${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
transports=${TRANSPORTS:-rtp srt p2p node js}
# run TRANSPORT STREAM FILE RATE
run() {
  case $1 in
    node) node_run "$2" "$3" "$4" ;;
    js) js_run "$2" "$3" "$4" ;;
    *) gst_run "$@" ;;
  esac
}
rounds=${ROUNDS:-1}
for round in $(seq "$rounds"); do
  round_suffix=""
  [ "$rounds" -gt 1 ] && round_suffix="-round$round"
  for stream in 1080p30:30 2160p60:60; do
    name=${stream%%:*} rate=${stream##*:}
    for transport in $transports; do run "$transport" "$name" "$out/$name.h264" "$rate"; done
  done
  for rate in ${RATES_200K-30 60 120 240}; do
    for transport in $transports; do run "$transport" 200k "$out/200k.h264" "$rate"; done
  done
done

/usr/bin/python3 "$root/bench/e2e/report.py" "$results" "$out/chart.png"
