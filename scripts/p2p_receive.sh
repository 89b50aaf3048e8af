#!/usr/bin/env bash
# The receiving half of the main job: tamsel-host runs a pipeline whose p2psrc finds the senders of the
# group by mDNS, decodes to BGRA, prints a status line per second (frames per second, bitrate,
# admitted peers), a closing summary, and writes the last frame as PNG.
# The group secret comes from P2P_GROUP_SECRET; RUN_SECONDS (default 10) and PNG (default
# build/release/run/tamsel-frame.png) are optional. P2P_SAME_CLOCK=1, for a sender on this machine
# (scripts/run.sh), adds the latency of its stamped frames where they leave p2psrc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "${BUILD_DIR:-build/release}" && pwd)
: "${P2P_GROUP_SECRET:?set P2P_GROUP_SECRET to the group secret}"
host="$build/bridge/host/tamsel-host"
png=${PNG:-$build/run/tamsel-frame.png}

if [ ! -x "$host" ] || [ ! -e "$build/gst-plugin/libgstp2psrc.so" ]; then
  echo "p2p_receive.sh: tamsel-host or the plug-in not found under $build; build first (bash scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$(dirname "$png")"
description="p2psrc group-secret=$P2P_GROUP_SECRET log-config=${P2P_LOG_CONFIG:-warn} \
 ! video/x-h264,stream-format=avc,alignment=au ! h264parse name=parser ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink"
exec "$host" --plugin-dir "$build/gst-plugin/" --plugin libgstp2psrc.so --description "$description" \
  --parser parser --seconds "${RUN_SECONDS:-10}" --png "$png" ${P2P_SAME_CLOCK:+--latency}
