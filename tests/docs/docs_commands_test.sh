#!/usr/bin/env bash
# Runs the one-machine commands of docs/ that need no plug-in and checks that the texts the pages quote
# are what the programs print: secret and log directive errors of p2p-node, the presets.
#   docs_commands_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
node=$build/tools/p2p-node

fail() { echo "docs_commands_test: $*" >&2; exit 1; }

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

# README.md and windows-arm64.md: the presets parse and hold the Linux configurations of scripts/test.sh.
presets=$(cd "$source_dir" && cmake --list-presets)
for p in release asan tsan fuzz; do grep -q "\"$p\"" <<<"$presets" || fail "no configure preset $p"; done
(cd "$source_dir" && ctest --list-presets >/dev/null) || fail "the test presets do not parse"
echo "docs_commands_test: all checks passed"
