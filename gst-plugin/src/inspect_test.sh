#!/usr/bin/env bash
# gst-inspect-1.0 loads the plug-in file from the build tree and describes p2psrc completely, with
# nothing on standard error (no registration warning, no property warning).
set -euo pipefail
plugin_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

GST_REGISTRY=$work/registry.bin GST_PLUGIN_PATH=$plugin_dir gst-inspect-1.0 p2psrc >"$work/out" 2>"$work/err" || {
  cat "$work/out" "$work/err"
  echo "inspect_test: gst-inspect-1.0 p2psrc failed" >&2
  exit 1
}
if [ -s "$work/err" ]; then
  cat "$work/err"
  echo "inspect_test: gst-inspect-1.0 printed warnings" >&2
  exit 1
fi
expected=(
  "Long-name                Velmora P2p video source"
  "Klass                    Source/Video"
  "License                  MIT/X11"
  "Version                  0.1.0"
  "SRC template: 'src'"
  "+----Sorvane"
  "peer-secret         : Keypair that forms identity of this peer"
  "group-secret        : Keypair that allows forming connection with other peers within same group"
  "filtered-peer       : Optional peer id (base58 encoded) that is excluded from dialing attempts"
  "log-config          : Filter directives"
  "jitter-buffer       : Max frames to store to jitter buffer"
  "sender              : Peer id of the only sender whose frames are pushed"
  "sender-timeout      : Milliseconds without a frame from the followed sender"
  "stats               : Receive counters"
)
for line in "${expected[@]}"; do
  grep -qF -- "$line" "$work/out" || { cat "$work/out"; echo "inspect_test: missing: $line" >&2; exit 1; }
done
[ "$(grep -c 'flags: writable$' "$work/out")" -eq 2 ] || { cat "$work/out"; echo "inspect_test: the two secrets must be write-only" >&2; exit 1; }
echo "inspect_test: ok"
