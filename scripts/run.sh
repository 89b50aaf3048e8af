#!/usr/bin/env bash
# The main job: live video over the peer-to-peer stack between two hosts of a virtual LAN.
#
#   run.sh         two network namespaces joined by a veth pair (tests/netns/netns.sh); in one,
#                  scripts/p2p_send.sh sends a live H.264 test stream with p2psink; in the other,
#                  scripts/p2p_receive.sh receives it with tamsel-host through p2psrc (peers found by
#                  mDNS only), prints a status line per second and a summary, and leaves the last frame
#                  as a PNG file. A new group secret is made for every run. Both halves share this
#                  machine's clock (P2P_SAME_CLOCK=1): the sender stamps its send time into the stream
#                  and the receiver reports latency.
#   run.sh --rtp   the RTP demo: a live H.264 test stream over RTP (payload type 100) to 127.0.0.1, received
#                  with the bridge's default description.
#
# Expects scripts/setup.sh and a release build in build/release (scripts/build.sh does both); needs root
# for the namespaces. RUN_SECONDS sets how long the receiver runs, OUT_DIR where the PNG and logs go.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=$(cd "${BUILD_DIR:-build/release}" 2>/dev/null && pwd || echo "$root/${BUILD_DIR:-build/release}")
host="$build/bridge/host/tamsel-host"
out=${OUT_DIR:-$build/run}
png="$out/tamsel-frame.png"

if [ ! -x "$host" ]; then
  echo "run.sh: $host not found; build first (bash scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
png="$out/tamsel-frame.png"
rm -f "$png"

finish() {
  local status=$1
  if [ "$status" -ne 0 ] || [ ! -s "$png" ]; then
    echo "run.sh: no frame received (tamsel-host exit $status)" >&2
    exit 1
  fi
  echo "run.sh: last received frame written to $png"
}

run_rtp() {
  local port=60101 # the default description's UDP port
  gst-launch-1.0 -q videotestsrc is-live=true \
    ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
    ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 \
    ! rtph264pay pt=100 config-interval=1 \
    ! udpsink host=127.0.0.1 port=$port >"$out/sender.log" 2>&1 &
  local sender=$!
  trap 'kill '"$sender"' 2>/dev/null || true' EXIT
  # The default description names only its sink; the depayloader and parser keep GStreamer's names.
  set +e
  "$host" --seconds "${RUN_SECONDS:-5}" --rtpdepay rtph264depay0 --parser h264parse0 --png "$png"
  local status=$?
  set -e
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  trap - EXIT
  finish "$status"
}

# Inside the namespaces that netns.sh made: the sender on the hub, the receiver on the spoke.
run_halves() {
  ip netns exec "$NETNS_HUB" bash scripts/p2p_send.sh >"$out/sender.log" 2>&1 &
  local sender=$!
  trap 'kill '"$sender"' 2>/dev/null || true' EXIT
  echo "run.sh: sender on $NETNS_HUB_ADDR_1, receiver on $NETNS_SPOKE_ADDR_1 (sender log: $out/sender.log)"
  set +e
  PNG="$png" ip netns exec "$NETNS_SPOKE_1" bash scripts/p2p_receive.sh
  local status=$?
  set -e
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  trap - EXIT
  exit "$status"
}

run_p2p() {
  if ! bash tests/netns/netns.sh check >/dev/null; then
    bash tests/netns/netns.sh check >&2 || true
    echo "run.sh: the peer-to-peer run needs network namespaces (root); try --rtp" >&2
    exit 1
  fi
  P2P_GROUP_SECRET=$("$build/tools/p2p-node" --new-secret)
  export P2P_GROUP_SECRET BUILD_DIR="$build" RUN_SECONDS="${RUN_SECONDS:-10}" P2P_SAME_CLOCK=1
  set +e
  bash tests/netns/netns.sh star 1 -- bash "$root/scripts/run.sh" --halves
  local status=$?
  set -e
  finish "$status"
}

case "${1:-}" in
  "") run_p2p ;;
  --rtp) run_rtp ;;
  --halves) run_halves ;;
  *) sed -n '2,15p' "$0"; exit 2 ;;
esac
