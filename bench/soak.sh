#!/usr/bin/env bash
# Soak run (by hand, as root): a p2p-node sender and receiver in two network namespaces at 60 frames
# per second for SOAK_SECONDS (default 1800), with each process's resident memory and open descriptors
# sampled every 10 s. Passes when neither grows by more than 5 % from the first sample after warm-up
# (the third, at 30 s) to the last.
#
#   bash bench/soak.sh [BUILD_DIR]      writes BUILD_DIR/soak/samples.csv and prints the verdict
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/soak_samples.sh
source "$root/bench/soak_samples.sh"
build=$(cd "${1:-$root/build/release}" && pwd)
if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$root/tests/netns/netns.sh" star 1 -- bash "$0" "$build"
fi
seconds=${SOAK_SECONDS:-1800}
out="$build/soak"
mkdir -p "$out"
node="$build/tools/p2p-node"
group=$("$node" --new-secret)

ip netns exec "$NETNS_HUB" "$node" --group-secret "$group" --no-mdns --quiet \
  --listen "/ip4/$NETNS_HUB_ADDR_1/udp/9200/quic-v1" --seconds $((seconds + 20)) >"$out/receiver.log" &
receiver=$!
id=""
for _ in $(seq 50); do
  id=$(sed -n 's/^peer id //p' "$out/receiver.log")
  [ -n "$id" ] && break
  sleep 0.1
done
ip netns exec "$NETNS_SPOKE_1" "$node" --group-secret "$group" --no-mdns --quiet --send \
  --dial "/ip4/$NETNS_HUB_ADDR_1/udp/9200/quic-v1/p2p/$id" --frame-size 50000 --rate 60 --seconds "$seconds" \
  >"$out/sender.log" &
sender=$!

# ip netns exec replaces itself with the program, so these pids are the nodes'.
echo "seconds,sender_rss_kb,sender_fds,receiver_rss_kb,receiver_fds" >"$out/samples.csv"
start=$(date +%s)
while kill -0 "$sender" 2>/dev/null && [ $(($(date +%s) - start)) -lt "$seconds" ]; do
  sleep 10
  read -r s_rss s_fds <<<"$(sample "$sender" 2>/dev/null || true)"
  read -r r_rss r_fds <<<"$(sample "$receiver" 2>/dev/null || true)"
  # A process that ended between the checks leaves no sample.
  [ -n "${s_rss:-}" ] && [ -n "${r_rss:-}" ] || break
  echo "$(($(date +%s) - start)),$s_rss,$s_fds,$r_rss,$r_fds" >>"$out/samples.csv"
done
wait "$sender" || true
wait "$receiver" || true
grep '^{' "$out/receiver.log" || true

verdict "$out/samples.csv" 2
