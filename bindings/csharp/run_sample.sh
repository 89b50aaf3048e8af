#!/usr/bin/env bash
# Compiles the binding and the sample with mcs, runs the sample with mono against the libtamsel.so in
# LIBRARY_DIR and checks what it printed: frames through the texture callback, the parser's counters
# read back through VideoStats and the RTP source's statistics through GetRtpStats.
#   run_sample.sh MCS MONO LIBRARY_DIR
set -euo pipefail
mcs=$1 mono=$2 libdir=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "csharp: $*" >&2; exit 1; }
case "$mcs" in *NOTFOUND | "") fail "mcs was not found when the build was configured (scripts/setup.sh installs mono-mcs)" ;; esac
case "$mono" in *NOTFOUND | "") fail "mono was not found when the build was configured (scripts/setup.sh installs mono-mcs)" ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$mcs" -warnaserror+ -out:"$work/Sample.exe" "$here/Tamsel.cs" "$here/sample/Sample.cs"

status=0
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$mono" "$work/Sample.exe" 60 >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -eq 0 ] || fail "the sample exited with status $status"

frames=$(sed -n 's/^frames: \([0-9]*\)$/\1/p' "$work/out")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || fail "no frame reached the texture callback"
grep -q '^last frame: 320x240, 307200 bytes$' "$work/out" || fail "the last frame is not 320x240 BGRA"
grep -q '^playing: True$' "$work/out" || fail "IsPlaying was not true while frames arrived"
key=$(sed -n 's/^video stats: key_frames=\([0-9]*\) delta_frames=\([0-9]*\) .*/\1/p' "$work/out")
delta=$(sed -n 's/^video stats: key_frames=\([0-9]*\) delta_frames=\([0-9]*\) .*/\2/p' "$work/out")
[ -n "$key" ] && [ "$key" -ge 1 ] && [ "$delta" -ge 1 ] || fail "VideoStats did not read back the parser's key and delta frames"
[ $((key + delta)) -ge "$frames" ] || fail "the parser counted fewer buffers ($key + $delta) than frames arrived ($frames)"
grep -q '^rtp stats: application/x-rtp-source-stats' "$work/out" || fail "GetRtpStats did not return the source's statistics"
echo "csharp: sample passed ($frames frames, $key key and $delta delta frames)"
