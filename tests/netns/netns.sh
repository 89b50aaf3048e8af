#!/usr/bin/env bash
# Private network namespaces that stand for hosts on a LAN, for tests that need multicast or a real
# network without touching this machine's interfaces.
#
#   netns.sh star N -- COMMAND...   a hub namespace joined to N spoke namespaces by veth pairs
#                                    (link i: hub 10.213.i.1/24, spoke 10.213.i.2/24), then runs COMMAND
#                                    with NETNS_HUB, NETNS_SPOKE_<i>, NETNS_HUB_ADDR_<i>,
#                                    NETNS_SPOKE_ADDR_<i> set, and deletes every namespace it made when
#                                    COMMAND ends, fails or is interrupted. Exits with COMMAND's status.
#   netns.sh cleanup-after -- COMMAND...
#                                    runs COMMAND with NETNS_PREFIX set to a fresh unique prefix and then
#                                    deletes every namespace whose name starts with it, even if COMMAND
#                                    crashed (the C++ fixture in netns_lab.h names its namespaces so).
#   netns.sh check                   exits 0 when namespaces can be made here, else prints why and exits 77.
#
# Every namespace gets lo up and a multicast route (224.0.0.0/4) on its first veth.
set -euo pipefail

check() {
  if [ "$(id -u)" -ne 0 ]; then echo "network namespaces need root"; return 77; fi
  if ! command -v ip >/dev/null 2>&1; then echo "the ip tool (iproute2) is not installed"; return 77; fi
  local probe; probe="$(fresh_prefix)chk"
  if ! ip netns add "$probe" 2>/dev/null; then echo "ip netns add failed here"; return 77; fi
  ip netns delete "$probe"
  return 0
}

# Short enough that "<prefix>h<i>" stays within the 15 characters of an interface name.
fresh_prefix() { echo "t$(head -c4 /dev/urandom | od -An -tx1 | tr -d ' \n')"; }

delete_prefixed() {
  local prefix=$1 name
  for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$name" in "$prefix"*) ip netns delete "$name" 2>/dev/null || true ;; esac
  done
}

star() {
  local spokes=$1
  shift
  [ "${1:-}" = "--" ] && shift
  local prefix
  prefix=$(fresh_prefix)
  trap 'delete_prefixed '"$prefix" EXIT
  trap 'exit 130' INT TERM
  local hub="${prefix}-hub"
  ip netns add "$hub"
  ip -n "$hub" link set lo up
  export NETNS_HUB="$hub"
  local i
  for i in $(seq 1 "$spokes"); do
    local spoke="${prefix}-s$i"
    ip netns add "$spoke"
    ip -n "$spoke" link set lo up
    ip link add "${prefix}h$i" netns "$hub" type veth peer name "${prefix}s$i" netns "$spoke"
    ip -n "$hub" addr add "10.213.$i.1/24" dev "${prefix}h$i"
    ip -n "$spoke" addr add "10.213.$i.2/24" dev "${prefix}s$i"
    ip -n "$hub" link set "${prefix}h$i" up
    ip -n "$spoke" link set "${prefix}s$i" up
    ip -n "$spoke" route add 224.0.0.0/4 dev "${prefix}s$i"
    [ "$i" -eq 1 ] && ip -n "$hub" route add 224.0.0.0/4 dev "${prefix}h$i"
    export "NETNS_SPOKE_$i=$spoke" "NETNS_HUB_ADDR_$i=10.213.$i.1" "NETNS_SPOKE_ADDR_$i=10.213.$i.2"
  done
  set +e
  "$@"
  local status=$?
  set -e
  return $status
}

cleanup_after() {
  [ "${1:-}" = "--" ] && shift
  local prefix
  prefix=$(fresh_prefix)
  trap 'delete_prefixed '"$prefix" EXIT
  trap 'exit 130' INT TERM
  export NETNS_PREFIX="$prefix"
  set +e
  "$@"
  local status=$?
  set -e
  return $status
}

case "${1:-}" in
  check) shift; check ;;
  star) shift; star "$@" ;;
  cleanup-after) shift; cleanup_after "$@" ;;
  *) sed -n '2,20p' "$0"; exit 2 ;;
esac
