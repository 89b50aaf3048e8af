#!/usr/bin/env bash
# The sending half of the main job: a live test picture, encoded by x264 tuned for low latency, parsed
# into whole access units and sent by p2psink to every member of the group that its node finds by mDNS.
# Runs until it is interrupted. The group secret comes from P2P_GROUP_SECRET (make one with
# `build/release/tools/p2p-node --new-secret`; every member uses the same).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "${BUILD_DIR:-build/release}" && pwd)
: "${P2P_GROUP_SECRET:?set P2P_GROUP_SECRET to the group secret}"

if [ ! -e "$build/gst-plugin/libgstp2psrc.so" ]; then
  echo "p2p_send.sh: $build/gst-plugin/libgstp2psrc.so not found; build first (bash scripts/build.sh)" >&2
  exit 1
fi
export GST_PLUGIN_PATH="$build/gst-plugin${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
exec gst-launch-1.0 -q videotestsrc is-live=true \
  ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
  ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=2000 \
  ! h264parse \
  ! p2psink group-secret="$P2P_GROUP_SECRET" log-config="${P2P_LOG_CONFIG:-warn}"
