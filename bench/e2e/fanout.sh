#!/usr/bin/env bash
# Fan-out (run by hand, as root): one p2psink sends the 1080p30 stream (~8 Mbit/s) to 1, 4 and 8 p2psrc
# receivers, each in a network namespace of its own on its own link to the sender's namespace; they
# find each other by mDNS. For each count: frames lost and latency per receiver, the sender's CPU time
# per second of video and resident memory, and the bytes the sender put on each receiver's link.
# Prints a Markdown table and a projection of how many receivers one sender serves before its uplink
# (1 Gbit/s) or its cores are full, and writes the rows as JSON lines.
#
#   bash bench/e2e/fanout.sh [BUILD_DIR]      (default build/release; needs the gst-plugin built there)
# COUNTS ("1 4 8"), SECONDS_PER_RUN (10), CORES (the sender's cores for the projection: nproc) and OUT
# (BUILD_DIR/bench-e2e) change a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
counts=${COUNTS:-1 4 8}
most=0
for n in $counts; do [ "$n" -gt "$most" ] && most=$n; done
if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$root/tests/netns/netns.sh" star "$most" -- bash "$0" "$build"
fi

out=${OUT:-$build/bench-e2e}
mkdir -p "$out"
# shellcheck source=bench/e2e/streams.sh
source "$root/bench/e2e/streams.sh"
stamp=(/usr/bin/python3 "$root/bench/e2e/stamp.py")
seconds=${SECONDS_PER_RUN:-10}
results="$out/fanout.jsonl"
: >"$results"
export GST_PLUGIN_PATH="$build/gst-plugin${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"

encode 1080p30 1920 1080 30 8000 300

# Bytes sent so far on the sender's side of link I.
link_tx_bytes() { ip netns exec "$NETNS_HUB" cat "/sys/class/net/$(link_name "$1")/statistics/tx_bytes"; }
link_name() { ip -n "$NETNS_HUB" -o addr show | awk -v addr="10.213.$1.1/24" '$4 == addr {print $2}'; }

for n in $counts; do
  group=$("$build/tools/p2p-node" --new-secret)
  tag="$out/fanout-$n"
  receivers=()
  for i in $(seq 1 "$n"); do
    spoke="NETNS_SPOKE_$i"
    timed "$tag.rx$i.time" ip netns exec "${!spoke}" "${stamp[@]}" receive $((seconds + 6)) \
      "p2psrc group-secret=$group log-config=warn" >"$tag.rx$i.json" &
    receivers+=($!)
  done
  sleep 2  # the receivers' pipelines are up and announced
  before=()
  for i in $(seq 1 "$n"); do before[i]=$(link_tx_bytes "$i"); done
  timed "$tag.tx.time" ip netns exec "$NETNS_HUB" "${stamp[@]}" send "$out/1080p30.h264" 30 "$seconds" \
    "p2psink group-secret=$group log-config=warn" 1920x1080 >"$tag.tx.json"
  uploads=()
  for i in $(seq 1 "$n"); do uploads+=($(($(link_tx_bytes "$i") - before[i]))); done
  wait "${receivers[@]}"
  /usr/bin/python3 - "$n" "$tag" "$seconds" "${uploads[*]}" >>"$results" <<'PY'
import json, sys
n, tag, seconds, uploads = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), [int(u) for u in sys.argv[4].split()]
def summary(path):
    return json.loads([line for line in open(path) if line.startswith("{")][-1])
tx, txt = summary(tag + ".tx.json"), json.load(open(tag + ".tx.time"))
receivers = []
for i in range(1, n + 1):
    rx = summary(f"{tag}.rx{i}.json")
    lost = tx["frames"] - (rx["first_sequence"] or 0) - rx["frames"] if rx["frames"] else tx["frames"]
    receivers.append({"received": rx["frames"], "lost": lost, "latency_ms": rx["latency_ms"],
                      "upload_mbit_s": round(uploads[i - 1] * 8 / seconds / 1e6, 2)})
print(json.dumps({"receivers": n, "sent": tx["frames"], "tx_cpu_per_s": round((txt["user"] + txt["system"]) / seconds, 3),
                  "tx_rss_mb": round(txt["max_rss_kb"] / 1024, 1), "per_receiver": receivers}))
PY
  tail -n 1 "$results" >&2
done

/usr/bin/python3 - "$results" "${CORES:-$(nproc)}" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
cores = float(sys.argv[2])
print("| receivers | sent | lost per receiver (max) | latency p99 per receiver (max ms) | upload per receiver (Mbit/s, mean) |"
      " sender CPU s per s | sender RSS MB |")
print("|---|---|---|---|---|---|---|")
for r in rows:
    per = r["per_receiver"]
    p99 = [p["latency_ms"]["p99"] for p in per if p["latency_ms"]["p99"] is not None]
    upload = sum(p["upload_mbit_s"] for p in per) / len(per)
    worst_p99 = f"{max(p99):.4g}" if p99 else "-"
    print(f"| {r['receivers']} | {r['sent']} | {max(p['lost'] for p in per)} | {worst_p99} |"
          f" {upload:.2f} | {r['tx_cpu_per_s']:.3f} | {r['tx_rss_mb']} |")
if len(rows) >= 2:
    first, last = rows[0], rows[-1]
    upload = sum(p["upload_mbit_s"] for p in last["per_receiver"]) / last["receivers"]
    slope = (last["tx_cpu_per_s"] - first["tx_cpu_per_s"]) / (last["receivers"] - first["receivers"])
    base = first["tx_cpu_per_s"] - slope * first["receivers"]
    print(f"\nProjection: {upload:.2f} Mbit/s per receiver fills a 1 Gbit/s uplink at about {1000 / upload:.0f} receivers;"
          f" sender CPU {base:.3f} + {slope:.3f} s per s per receiver"
          + (f" fills {cores:g} cores at about {(cores - base) / slope:.0f} receivers." if slope > 0 else
             " does not grow measurably with receivers."))
PY
