#!/usr/bin/env bash
# The gst-launch-1.0 and gst-inspect-1.0 commands of docs/using-elements.md and the one-machine checks of
# docs/troubleshooting.md (ss, the port range, tcpdump), read from the pages and run between two network
# namespaces whose elements find each other by mDNS: the page's sender in the spoke, each receiver in the
# hub. What a test must change: the plug-in path, a new group secret, num-buffers or an interrupt to end
# a receiver, fakesink for autovideosink (no display here), the namespace's link for eth0.
#   docs_elements_test.sh SOURCE_DIR BUILD_DIR    (runs itself inside tests/netns/netns.sh star 1)
# The pages' commands are looked up literally, "$group" and all.
# shellcheck disable=SC2016
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$source_dir/tests/netns/netns.sh" star 1 -- bash "$0" "$source_dir" "$build"
fi

fail() { echo "docs_elements_test: $*" >&2; exit 1; }
# shellcheck source=tests/docs/page_commands.sh
source "$source_dir/tests/docs/page_commands.sh"
elements=$source_dir/docs/using-elements.md
troubleshooting=$source_dir/docs/troubleshooting.md

# shellcheck source=tests/support/scratch.sh
source "$source_dir/tests/support/scratch.sh"
cd "$work"

export GST_PLUGIN_PATH=$build/gst-plugin GST_REGISTRY=$work/registry.bin
group=$("$build/tools/p2p-node" --new-secret)
export group

# Runs COMMAND (a page's text, expanded by bash) in namespace NS, bounded, its output in LOG.
in_ns() {
  local ns=$1 log=$2 command=$3
  timeout 60 ip netns exec "$ns" bash -c "$command" >"$log" 2>&1
}
show() { echo "--- $1"; cat "$1"; }

# using-elements.md and troubleshooting.md: the elements are found, with the properties the page's
# table names and the stats fields it sends the reader to gst-inspect-1.0 for.
for element in p2psrc p2psink; do
  command=$(page_command "$elements" "gst-inspect-1.0 $element")
  bash -c "$command" >"inspect.$element" 2>&1 || { show "inspect.$element"; fail "$command failed"; }
  grep -q "Filename.*$build/gst-plugin/libgstp2psrc.so" "inspect.$element" || fail "$command found another plug-in file"
  for property in group-secret peer-secret filtered-peer log-config stats; do
    grep -q "^  $property " "inspect.$element" || fail "$command lists no property $property"
  done
done
for property in jitter-buffer sender sender-timeout; do
  grep -q "^  $property " inspect.p2psrc || fail "gst-inspect-1.0 p2psrc lists no property $property"
done
grep -q 'frames-received' inspect.p2psrc || fail "gst-inspect-1.0 p2psrc lists no stats fields"
page_command "$troubleshooting" "gst-inspect-1.0 p2psrc" >/dev/null

# troubleshooting.md: tcpdump on the hub's link sees the mDNS queries and answers, with the records'
# service name, while the sender and the receivers find each other.
tcpdump_command=$(page_inline "$troubleshooting" "tcpdump ")
hub_link=$(ip -n "$NETNS_HUB" -o link show type veth | awk -F': ' '{print $2}' | cut -d@ -f1)
tcpdump_command=${tcpdump_command/-ni eth0/-c 4 -l -ni $hub_link}
timeout 60 ip netns exec "$NETNS_HUB" bash -c "$tcpdump_command" >tcpdump.out 2>tcpdump.err &
tcpdump_pid=$!
pids+=("$tcpdump_pid")
wait_until 30 "tcpdump to listen" grep -q 'listening on' tcpdump.err

# The page's sender, until the receivers are done.
sender=$(page_command "$elements" "gst-launch-1.0 videotestsrc is-live=true ! video/x-raw")
timeout 300 ip netns exec "$NETNS_SPOKE_1" bash -c "$sender" >sender.log 2>&1 &
sender_pid=$!
pids+=("$sender_pid")

with_buffers() { local command=$1 count=$2; echo "${command/p2psrc group-secret=\"\$group\"/p2psrc group-secret=\"\$group\" num-buffers=$count}"; }

# Receive and show, with fakesink for autovideosink.
show_command=$(page_command "$elements" 'gst-launch-1.0 p2psrc group-secret="$group" !')
command=$(with_buffers "${show_command/autovideosink/fakesink}" 30)
in_ns "$NETNS_HUB" show.log "$command" || { show show.log; show sender.log; fail "$command failed"; }
grep -q 'Got EOS' show.log || { show show.log; fail "$command did not end with EOS"; }
echo "receive and show: ok"

# The form without a display counts decoded frames.
command=$(with_buffers "$(page_command "$elements" 'gst-launch-1.0 -v p2psrc')" 60)
in_ns "$NETNS_HUB" fps.log "$command" || { show fps.log; fail "$command failed"; }
rendered=$(grep -o 'rendered: [0-9]*' fps.log | tail -n 1 | cut -d' ' -f2)
[ "${rendered:-0}" -gt 0 ] || { show fps.log; fail "$command rendered no frames"; }
echo "without a display: $rendered frames rendered"

# The elements' debug category and the node's log filter.
debug_command=$(page_command "$elements" 'GST_DEBUG=p2psrc:5 gst-launch-1.0')
command=$(with_buffers "${debug_command/autovideosink/fakesink}" 30)
in_ns "$NETNS_HUB" debug.log "$command" || { show debug.log; fail "$command failed"; }
grep -q 'DEBUG.*p2psrc' debug.log || { show debug.log; fail "GST_DEBUG=p2psrc:5 showed no p2psrc debug lines"; }
grep -q 'DEBUG p2p::swarm:' debug.log || { show debug.log; fail "log-config showed no p2p::swarm debug lines"; }
! grep -q 'DEBUG netstack::' debug.log || fail "log-config='info,p2p::swarm=debug' let netstack debug lines through"
echo "debug output: ok"

status=0
wait "$tcpdump_pid" || status=$?
[ "$status" -eq 0 ] || { show tcpdump.err; fail "$tcpdump_command ended with status $status"; }
grep -q '_p2p._udp.local' tcpdump.out || { show tcpdump.out; fail "tcpdump showed no _p2p._udp.local records"; }
echo "tcpdump: $(wc -l <tcpdump.out) mDNS packets"

# Save what arrives, ended by Ctrl+C (SIGINT) as the page says; meanwhile ss shows the pipeline's QUIC
# port, inside the range that the page's firewall rules open.
save_command=$(page_command "$elements" 'gst-launch-1.0 -e p2psrc')
# --foreground: timeout passes our SIGINT to gst-launch-1.0 only, not a second time through its group.
timeout --foreground 60 ip netns exec "$NETNS_HUB" bash -c "$save_command" >save.log 2>&1 &
save_pid=$!
pids+=("$save_pid")
ss_command=$(page_command "$troubleshooting" "ss -ulpn")
quic_listed() {
  ip netns exec "$NETNS_HUB" bash -c "$ss_command" >ss.out || return 1
  awk '{print $4}' ss.out | grep -qv ':5353$'
}
wait_until 30 "ss to list the pipeline's QUIC socket" quic_listed
range=$(ip netns exec "$NETNS_HUB" bash -c "$(page_inline "$troubleshooting" "cat /proc/sys/net/ipv4/ip_local_port_range")")
read -r low high <<<"$range"
quic_port=$(awk '{print $4}' ss.out | sed 's/.*://' | grep -vx 5353 | head -n 1)
[ -n "$quic_port" ] && [ "$quic_port" -ge "$low" ] && [ "$quic_port" -le "$high" ] ||
  { show ss.out; fail "no QUIC port of gst-launch-1.0 in the range $low-$high"; }
echo "ss: gst-launch-1.0 holds UDP port $quic_port (range $low-$high)"
saved_enough() { [ "$(stat -c %s received.mp4 2>/dev/null || echo 0)" -gt 100000 ]; }
wait_until 40 "received.mp4 to grow" saved_enough
kill -INT "$save_pid"
status=0
wait "$save_pid" || status=$?
[ "$status" -eq 0 ] || { show save.log; fail "$save_command ended with status $status after SIGINT"; }
gst-launch-1.0 filesrc location=received.mp4 ! qtdemux ! h264parse ! avdec_h264 ! fakesink >replay.log 2>&1 ||
  { show replay.log; fail "received.mp4 does not play back"; }
echo "save: received.mp4 ($(stat -c %s received.mp4) bytes) plays back"

kill "$sender_pid"
wait "$sender_pid" 2>/dev/null || true

# Without multicast: the sender with mDNS off on the page's fixed port and identity, in the spoke; the
# receiver in the hub, mDNS off too, dials the spoke's address with the peer id the page's p2p-node
# command prints.
peer=$("$build/tools/p2p-node" --new-secret)
export peer
static_sender=$(page_command "$elements" "gst-launch-1.0 videotestsrc is-live=true ! x264enc")
timeout 120 ip netns exec "$NETNS_SPOKE_1" bash -c "$static_sender" >static-sender.log 2>&1 &
static_sender_pid=$!
pids+=("$static_sender_pid")
id_command=$(page_command "$elements" 'echo "$peer" | build/release/tools/p2p-node --peer-id')
peer_id=$(bash -c "${id_command/build\/release/$build}")
[[ $peer_id == 12D3KooW* ]] || fail "$id_command printed no peer id"
static_receiver=$(page_command "$elements" 'gst-launch-1.0 p2psrc group-secret="$group" mdns=false')
static_receiver=${static_receiver/192.0.2.10/$NETNS_SPOKE_ADDR_1}
static_receiver=${static_receiver/PEER_ID/$peer_id}
command=$(with_buffers "${static_receiver/autovideosink/fakesink}" 30)
in_ns "$NETNS_HUB" static.log "$command" || { show static.log; show static-sender.log; fail "$command failed"; }
grep -q 'Got EOS' static.log || { show static.log; fail "$command did not end with EOS"; }
kill "$static_sender_pid"
wait "$static_sender_pid" 2>/dev/null || true
echo "without multicast: ok"

# One machine: the page's command as it stands (it makes its own namespaces).
one_machine=$(page_block "$elements" "## One machine")
(cd "$source_dir" && timeout 90 bash -c "$one_machine") >one-machine.log 2>&1 ||
  { show one-machine.log; fail "the one-machine command failed"; }
grep -q 'Got EOS' one-machine.log || { show one-machine.log; fail "the one-machine receiver did not end with EOS"; }
echo "one machine: ok"
echo "docs_elements_test: all checks passed"
