#!/usr/bin/env bash
# The sending half of the main job: a live test picture, encoded by x264 tuned for low latency, parsed
# into whole access units and sent by p2psink to every member of the group that its node finds by mDNS.
# Runs until it is interrupted. The group secret comes from P2P_GROUP_SECRET (make one with
# `build/release/tools/p2p-node --new-secret`; every member uses the same).
# P2P_SAME_CLOCK=1 (scripts/run.sh, whose receiver runs on this machine) runs the same pipeline in
# tamsel-host, which puts the send time into every access unit as p2psink takes it, for the receiver to
# report latency; the stamps mean nothing to a receiver on another machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "${BUILD_DIR:-build/release}" && pwd)
: "${P2P_GROUP_SECRET:?set P2P_GROUP_SECRET to the group secret}"

if [ ! -e "$build/gst-plugin/libgstp2psrc.so" ]; then
  echo "p2p_send.sh: $build/gst-plugin/libgstp2psrc.so not found; build first (bash scripts/build.sh)" >&2
  exit 1
fi
description="videotestsrc is-live=true ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=2000 ! h264parse name=parser \
 ! p2psink group-secret=$P2P_GROUP_SECRET log-config=${P2P_LOG_CONFIG:-warn}"
if [ "${P2P_SAME_CLOCK:-}" = 1 ]; then
  exec "$build/bridge/host/tamsel-host" --plugin-dir "$build/gst-plugin/" --plugin libgstp2psrc.so \
    --description "$description" --parser parser --appsink "" --seconds 0 --stamp-send
fi
export GST_PLUGIN_PATH="$build/gst-plugin${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
# shellcheck disable=SC2086 # the description's words are gst-launch-1.0's arguments
exec gst-launch-1.0 -q $description
