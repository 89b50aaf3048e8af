#!/usr/bin/env bash
# The main job: sends a live H.264 test stream over RTP (payload type 100) to 127.0.0.1 on the port of
# the bridge's default description, receives it with tamsel-host using that default description for a
# few seconds, and leaves the last received frame as a PNG file.
# Expects scripts/setup.sh and a release build in build/release (scripts/build.sh does both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${BUILD_DIR:-build/release}
host="$build/bridge/host/tamsel-host"
out=${OUT_DIR:-$build/run}
seconds=${RUN_SECONDS:-5}
port=60101 # the default description's UDP port

if [ ! -x "$host" ]; then
  echo "run.sh: $host not found; build first (bash scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$out"
png="$out/tamsel-frame.png"
rm -f "$png"

gst-launch-1.0 -q videotestsrc is-live=true \
  ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 \
  ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 \
  ! rtph264pay pt=100 config-interval=1 \
  ! udpsink host=127.0.0.1 port=$port >"$out/sender.log" 2>&1 &
sender=$!
stop_sender() { kill "$sender" 2>/dev/null || true; wait "$sender" 2>/dev/null || true; }
trap stop_sender EXIT

# The default description names only its sink; the depayloader and parser keep GStreamer's names.
set +e
"$host" --seconds "$seconds" --rtpdepay rtph264depay0 --parser h264parse0 --png "$png"
status=$?
set -e
stop_sender
trap - EXIT

if [ "$status" -ne 0 ] || [ ! -s "$png" ]; then
  echo "run.sh: no frame received (tamsel-host exit $status)" >&2
  exit 1
fi
echo "run.sh: last received frame written to $png"
