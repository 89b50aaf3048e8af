# shellcheck shell=bash
# Encoded test streams shared by the end-to-end benchmarks (sourced; needs $out).
: "${out:?streams.sh needs out, the directory of the encoded files}"

encode() { # NAME WIDTH HEIGHT FPS KBITS FRAMES -> $out/NAME.h264, made once
  local file="$out/$1.h264"
  [ -s "$file" ] && return
  echo "encoding $1" >&2
  nice gst-launch-1.0 -q videotestsrc num-buffers="$6" pattern=snow ! \
    "video/x-raw,width=$2,height=$3,framerate=$4/1" ! \
    x264enc tune=zerolatency speed-preset=ultrafast bitrate="$5" vbv-buf-capacity=200 key-int-max="$((2 * $4))" aud=true ! \
    video/x-h264,stream-format=byte-stream,alignment=au ! filesink location="$file"
}

# timed FILE COMMAND...: runs COMMAND with GNU time's user, system and peak RSS appended to FILE.
timed() { local file=$1; shift; /usr/bin/time -o "$file" -f '{"user":%U,"system":%S,"max_rss_kb":%M}' "$@"; }
