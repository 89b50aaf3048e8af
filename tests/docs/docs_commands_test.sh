#!/usr/bin/env bash
# Runs the one-machine commands of docs/ and README.md that need no plug-in and checks that the texts the
# pages quote are what the programs print: secret and log directive errors of p2p-node, p2p-ping over
# loopback with the log filter of log-config.md, the presets.
#   docs_commands_test.sh SOURCE_DIR BUILD_DIR
# The pages' commands are looked up literally, "$group" and all.
# shellcheck disable=SC2016
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
node=$build/tools/p2p-node

fail() { echo "docs_commands_test: $*" >&2; exit 1; }
# shellcheck source=tests/docs/page_commands.sh
source "$source_dir/tests/docs/page_commands.sh"
# shellcheck source=tests/support/scratch.sh
source "$source_dir/tests/support/scratch.sh"
show() { echo "--- $1"; cat "$1"; }
in_build() { sed "s|build/release/|$build/|g"; }

group=$("$node" --new-secret)
[[ $group =~ ^[A-Za-z0-9+/]{43}$ ]] || fail "--new-secret printed '$group'"

# troubleshooting.md: a secret checked before it goes into a pipeline.
out=$("$node" --group-secret "$group" --no-mdns --listen /ip4/127.0.0.1/udp/0/quic-v1 --seconds 1 --quiet) ||
  fail "a valid secret was refused"
grep -q '^listening on /ip4/127.0.0.1/udp/[0-9]*/quic-v1/p2p/12D3KooW' <<<"$out" || fail "no listening line: $out"

# Each error text as troubleshooting.md and log-config.md quote it, with exit status 2.
a42=$(printf 'A%.0s' {1..42})
cases=(
  "--group-secret abc=|p2p-node: invalid --group-secret: invalid base64: character outside the standard alphabet (padding and whitespace are not allowed)"
  "--group-secret ${a42:0:41}|p2p-node: invalid --group-secret: invalid base64: no byte sequence encodes to this length"
  "--group-secret ${a42}B|p2p-node: invalid --group-secret: invalid base64: the last character has non-zero unused bits"
  "--group-secret ${a42}|p2p-node: invalid --group-secret: Key decoding error: failed to parse Ed25519 secret key"
  "--group-secret $group --log-config loud|p2p-node: invalid --log-config: invalid log directive: \"loud\""
  "--group-secret $group --log-config =debug|p2p-node: invalid --log-config: invalid log directive: \"=debug\""
  "--group-secret $group --filtered-peer xyz|p2p-node: invalid --filtered-peer"
)
for c in "${cases[@]}"; do
  args=${c%%|*} expected=${c#*|}
  status=0
  # shellcheck disable=SC2086
  printed=$("$node" $args --no-mdns --listen /ip4/127.0.0.1/udp/0/quic-v1 --seconds 1 --quiet 2>&1 >/dev/null) || status=$?
  [ "$status" -eq 2 ] || fail "p2p-node $args: exit status $status, expected 2"
  [ "$printed" = "$expected" ] || fail "p2p-node $args printed '$printed', expected '$expected'"
done

# troubleshooting.md: p2p-ping answers until interrupted.
listener=$(page_command "$source_dir/docs/troubleshooting.md" "build/release/tools/p2p-ping --listen" | in_build)
bash -c "exec $listener" >"$work/ping-plain.out" 2>&1 &
pids+=($!)
wait_until 30 "p2p-ping to listen" grep -q '^listening on /ip4/127.0.0.1/udp/[0-9]*/quic-v1/p2p/12D3KooW' "$work/ping-plain.out"
kill -INT "${pids[-1]}"
echo "troubleshooting.md: p2p-ping listens"

# log-config.md's listener with 'warn,netstack::quic=debug', pinged by README.md's dial: the listener logs
# the QUIC transport at debug and nothing below warn elsewhere.
listener=$(page_command "$source_dir/docs/log-config.md" "build/release/tools/p2p-ping --listen" | in_build)
bash -c "exec $listener" >"$work/ping-listener.out" 2>&1 &
listener_pid=$!
pids+=("$listener_pid")
wait_until 30 "p2p-ping to listen" grep -q '^listening on /ip4/127.0.0.1/' "$work/ping-listener.out"
address=$(sed -n 's/^listening on //p' "$work/ping-listener.out" | head -n 1)
dial=$(page_command "$source_dir/README.md" "build/release/tools/p2p-ping --dial" | in_build)
dial=${dial/\/ip4\/127.0.0.1\/udp\/PORT\/quic-v1\/p2p\/ID/$address}
[[ $dial == *"--dial $address "* ]] || fail "README.md's dial command has no address placeholder: $dial"
timeout 60 bash -c "$dial" >"$work/ping-dial.out" 2>&1 || { show "$work/ping-dial.out"; fail "$dial failed"; }
[ "$(grep -c 'rtt=' "$work/ping-dial.out")" -eq 5 ] || { show "$work/ping-dial.out"; fail "$dial did not print 5 round trips"; }
kill -INT "$listener_pid"
wait "$listener_pid" || true
grep -q ' DEBUG netstack::quic: ' "$work/ping-listener.out" || { show "$work/ping-listener.out"; fail "no netstack::quic debug lines"; }
! grep -E ' (TRACE|DEBUG|INFO) ' "$work/ping-listener.out" | grep -vq ' netstack::quic: ' ||
  { show "$work/ping-listener.out"; fail "'warn,netstack::quic=debug' let other targets through below warn"; }
echo "log-config.md: p2p-ping logs netstack::quic at debug; README.md's dial pinged it 5 times"

# README.md's video node over loopback: the receiver ends after 30 frames (the page says 300) and
# writes every payload of the sender's synthetic frames to its output file.
readme=$source_dir/README.md
eval "$(page_command "$readme" 'group=$(build/release/tools/p2p-node --new-secret)' | in_build)"
[[ $group =~ ^[A-Za-z0-9+/]{43}$ ]] || fail "README.md's group line set '$group'"
export group
receiver=$(page_command "$readme" 'build/release/tools/p2p-node --group-secret "$group" --no-mdns --listen /ip4/127.0.0.1/udp/0/quic-v1 --frames' |
  in_build | sed -e "s|--frames 300|--frames 30|" -e "s|/tmp/received.h264|$work/received.h264|")
[[ $receiver == *"--frames 30 --output $work/received.h264"* ]] || fail "README.md's receiver changed: $receiver"
timeout 60 bash -c "$receiver" >"$work/node-receiver.out" 2>&1 &
receiver_pid=$!
pids+=("$receiver_pid")
wait_until 30 "the README's receiver to listen" grep -q '^listening on ' "$work/node-receiver.out"
address=$(sed -n 's/^listening on //p' "$work/node-receiver.out" | head -n 1)
sender=$(page_command "$readme" 'build/release/tools/p2p-node --group-secret "$group" --no-mdns --listen /ip4/127.0.0.1/udp/0/quic-v1 --dial' | in_build)
sender=${sender/--dial ADDR/--dial $address}
[[ $sender == *"--dial $address "* ]] || fail "README.md's sender has no ADDR placeholder: $sender"
bash -c "exec $sender" >"$work/node-sender.out" 2>&1 &
sender_pid=$!
pids+=("$sender_pid")
status=0
wait "$receiver_pid" || status=$?
kill "$sender_pid" 2>/dev/null || true
[ "$status" -eq 0 ] || { show "$work/node-receiver.out"; show "$work/node-sender.out"; fail "README.md's receiver ended with status $status"; }
video_frames=$(grep -o '"video_frames":[0-9]*' "$work/node-receiver.out" | cut -d: -f2)
[ "${video_frames:-0}" -gt 0 ] && [ "$(stat -c %s "$work/received.h264")" -eq $((video_frames * 50000)) ] ||
  { show "$work/node-receiver.out"; ls -l "$work/received.h264"; fail "README.md's receiver wrote other than its ${video_frames:-0} payloads of 50000 bytes"; }
echo "README.md: the video node received $video_frames frames of 50000 bytes into its output file"

# README.md and windows-arm64.md: the presets parse and hold the Linux configurations of scripts/test.sh.
presets=$(cd "$source_dir" && cmake --list-presets)
for p in release asan tsan fuzz; do grep -q "\"$p\"" <<<"$presets" || fail "no configure preset $p"; done
(cd "$source_dir" && ctest --list-presets >/dev/null) || fail "the test presets do not parse"
# README.md's `cmake --preset release`, into a scratch directory instead of build/release.
(cd "$source_dir" && cmake --preset release -B "$work/preset-release") >"$work/preset.log" 2>&1 ||
  { show "$work/preset.log"; fail "cmake --preset release failed"; }
grep -q '^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$' "$work/preset-release/CMakeCache.txt" ||
  fail "cmake --preset release did not configure RelWithDebInfo"
grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$work/preset-release/CMakeCache.txt" || fail "cmake --preset release did not use Ninja"
echo "README.md: cmake --preset release configures"
echo "docs_commands_test: all checks passed"
