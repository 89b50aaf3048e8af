#!/usr/bin/env bash
# Soak run of the elements (by hand, as root): a sending pipeline (videotestsrc ! x264enc ! p2psink) and
# a receiving one (p2psrc ! h264parse ! avdec_h264 ! fakesink) in two network namespaces, 640x360 at
# 30 frames per second for SOAK_SECONDS (default 1800), discovery off and the sender dialling the
# receiver. Each gst-launch-1.0 process's resident memory and open descriptors are sampled every 10 s.
# Passes when neither grows by more than 5 % from the sample at 60 s (after the encoder's and the
# decoder's warm-up) to the last.
#
#   bash bench/soak_elements.sh [BUILD_DIR]     writes BUILD_DIR/soak-elements/samples.csv and the verdict
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/soak_samples.sh
source "$root/bench/soak_samples.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$root/tests/netns/netns.sh" star 1 -- bash "$0" "$build"
fi
seconds=${SOAK_SECONDS:-1800}
out="$build/soak-elements"
mkdir -p "$out"
# A copy of the plug-in, so that a rebuild during the run does not change what the pipelines run.
cp "$build/gst-plugin/libgstp2psrc.so" "$out/"
export GST_PLUGIN_PATH="$out"
node="$build/tools/p2p-node"
group=$("$node" --new-secret)
receiver_secret=$("$node" --new-secret)
receiver_id=$(echo "$receiver_secret" | "$node" --peer-id)
if [ -z "$receiver_id" ]; then
  echo "soak_elements: p2p-node cannot tell the peer id of a secret" >&2
  exit 1
fi
port=9300

ip netns exec "$NETNS_HUB" gst-launch-1.0 -q p2psrc group-secret="$group" peer-secret="$receiver_secret" \
  mdns=false listen-address="/ip4/$NETNS_HUB_ADDR_1/udp/$port/quic-v1" \
  ! h264parse ! avdec_h264 ! fakesink sync=false >"$out/receiver.log" 2>&1 &
receiver=$!
sleep 2
ip netns exec "$NETNS_SPOKE_1" gst-launch-1.0 -q videotestsrc is-live=true pattern=ball \
  ! video/x-raw,width=640,height=360,framerate=30/1 \
  ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=1500 \
  ! video/x-h264,stream-format=avc,alignment=au \
  ! p2psink group-secret="$group" mdns=false \
    dial-addresses="/ip4/$NETNS_HUB_ADDR_1/udp/$port/quic-v1/p2p/$receiver_id" >"$out/sender.log" 2>&1 &
sender=$!

echo "seconds,sender_rss_kb,sender_fds,receiver_rss_kb,receiver_fds" >"$out/samples.csv"
start=$(date +%s)
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
  sleep 10
  read -r s_rss s_fds <<<"$(sample "$sender" 2>/dev/null || true)"
  read -r r_rss r_fds <<<"$(sample "$receiver" 2>/dev/null || true)"
  if [ -z "${s_rss:-}" ] || [ -z "${r_rss:-}" ]; then
    echo "soak_elements: a pipeline ended early" >&2
    break
  fi
  echo "$(($(date +%s) - start)),$s_rss,$s_fds,$r_rss,$r_fds" >>"$out/samples.csv"
done
kill -INT "$sender" "$receiver" 2>/dev/null || true
wait "$sender" || true
wait "$receiver" || true

verdict "$out/samples.csv" 5
