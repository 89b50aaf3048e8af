#!/usr/bin/env bash
# p2psrc end to end between network namespaces, found by mDNS only: for H.264 and H.265, p2p-node sends
# the access units of a real encoded file to a Tamsel host whose pipeline is
#   p2psrc ! tee ! (filesink)  (queue ! parser ! decoder ! videoconvert ! appsink)
# (the file branch has no queue, so a payload is written before the decoding branch sees it, and does not
# wait for preroll, which would hold the tee until the other branch prerolled).
# Every frame must be decoded and the received payloads must be the file's bytes, in order (a small
# reordering buffer puts back frames that overtook each other on their streams). A sender of another
# group, on the same LAN at the same time, delivers nothing.
#   p2psrc_e2e_test.sh BUILD_DIR    (runs itself inside tests/netns/netns.sh star 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
frames=60

if [ -z "${NETNS_HUB:-}" ]; then
  exec "$root/tests/netns/netns.sh" star 2 -- "$0" "$build"
fi

node=$build/tools/p2p-node
host=$build/bridge/host/tamsel-host
plugin_dir=$build/gst-plugin/
# shellcheck source=tests/support/scratch.sh
source "$root/tests/support/scratch.sh"
fail() { echo "p2psrc_e2e_test: $*" >&2; exit 1; }

group=$("$node" --new-secret)
other_group=$("$node" --new-secret)

run_codec() {
  local codec=$1 encoder=$2 parser=$3 decoder=$4
  local input=$work/input.$codec received=$work/received.$codec
  gst-launch-1.0 -q videotestsrc num-buffers=$frames pattern=ball \
    ! video/x-raw,width=320,height=240,framerate=30/1 ! $encoder ! $parser \
    ! "video/x-$codec,stream-format=byte-stream,alignment=au" ! filesink location="$input"

  # The receiver first; the senders wait until a peer is admitted, so that it gets every frame.
  ip netns exec "$NETNS_HUB" "$host" --plugin-dir "$plugin_dir" --plugin libgstp2psrc.so \
    --seconds 90 --frames $frames --appsink sink \
    --description "p2psrc group-secret=$group jitter-buffer=4 ! tee name=t t. ! filesink location=$received sync=false async=false \
      t. ! queue ! $parser ! $decoder max-threads=1 ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink" \
    >"$work/host.$codec.log" 2>&1 &
  local host_pid=$!
  pids+=("$host_pid")
  # The file is sent in a loop until the host has decoded its frames.
  ip netns exec "$NETNS_SPOKE_1" "$node" --group-secret "$group" --send --wait-peer --file "$input" \
    --codec "$codec" --width 320 --height 240 --seconds 60 --rate 30 --quiet >"$work/sender.$codec.log" 2>&1 &
  local sender_pid=$!
  pids+=("$sender_pid")
  ip netns exec "$NETNS_SPOKE_2" "$node" --group-secret "$other_group" --send --frame-size 1000 --rate 30 \
    --seconds 60 --quiet >"$work/stranger.$codec.log" 2>&1 &
  local stranger_pid=$!
  pids+=("$stranger_pid")

  local status=0
  wait "$host_pid" || status=$?
  kill "$sender_pid" "$stranger_pid" 2>/dev/null || true
  local decoded
  decoded=$(grep -o 'frames=[0-9]*' "$work/host.$codec.log" | tail -n 1 | cut -d= -f2)
  [ "$status" -eq 0 ] && [ "${decoded:-0}" -ge $frames ] ||
    { cat "$work/host.$codec.log" "$work/sender.$codec.log"; fail "$codec: decoded ${decoded:-0} of $frames frames"; }
  cmp -n "$(stat -c %s "$input")" "$input" "$received" ||
    { ls -l "$input" "$received"; fail "$codec: the received payloads differ from the sent access units"; }
  echo "$codec: $decoded frames decoded, the first $(stat -c %s "$input") bytes received identical to the file"
}

run_codec h264 "x264enc tune=zerolatency key-int-max=30" h264parse avdec_h264
run_codec h265 "x265enc tune=zerolatency key-int-max=30" h265parse avdec_h265
echo "p2psrc_e2e_test: ok"
