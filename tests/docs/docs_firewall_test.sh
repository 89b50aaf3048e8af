#!/usr/bin/env bash
# The firewall rules of docs/troubleshooting.md, read from the page and applied in the hub of two network
# namespaces (nftables and ufw are per namespace; ufw's configuration is a private copy), with the
# page's LAN 192.168.1.0/24 replaced by the namespaces' link. Under each, with everything else dropped,
# two p2p-node peers find each other by mDNS and the hub receives the spoke's frames, while a dial to a
# hub port outside the opened range delivers nothing. The nftables rules as the page writes them for
# the input chain make the same rule set as its nft commands.
#   docs_firewall_test.sh SOURCE_DIR BUILD_DIR    (runs itself inside tests/netns/netns.sh star 1)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

if [ -z "${NETNS_HUB:-}" ]; then
  exec bash "$source_dir/tests/netns/netns.sh" star 1 -- bash "$0" "$source_dir" "$build"
fi

fail() { echo "docs_firewall_test: $*" >&2; exit 1; }
# shellcheck source=tests/docs/page_commands.sh
source "$source_dir/tests/docs/page_commands.sh"
page=$source_dir/docs/troubleshooting.md
node=$build/tools/p2p-node
lan=${NETNS_HUB_ADDR_1%.*}.0/24
frames=30

for tool in nft ufw iptables; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

# shellcheck source=tests/support/scratch.sh
source "$source_dir/tests/support/scratch.sh"
show() { echo "--- $1"; cat "$1"; }
on_lan() { sed "s|192\.168\.1\.0/24|$lan|g"; }
in_hub() { ip netns exec "$NETNS_HUB" "$@"; }

# The hub receives from the spoke by mDNS alone; a second pair dials hub port 20000, outside the range.
transfer() {
  local name=$1 group blocked_group
  group=$("$node" --new-secret)
  blocked_group=$("$node" --new-secret)
  in_hub "$node" --group-secret "$group" --frames $frames --seconds 60 --quiet >"$work/$name.received" 2>&1 &
  local receiver=$!
  pids+=("$receiver")
  in_hub "$node" --group-secret "$blocked_group" --no-mdns --listen /ip4/0.0.0.0/udp/20000/quic-v1 --seconds 6 \
    --quiet >"$work/$name.blocked" 2>&1 &
  local blocked=$!
  pids+=("$blocked")
  ip netns exec "$NETNS_SPOKE_1" "$node" --group-secret "$group" --send --wait-peer --frame-size 1000 --rate 30 \
    --seconds 60 --quiet >"$work/$name.sender" 2>&1 &
  local sender=$!
  pids+=("$sender")
  wait_until 30 "the blocked receiver to listen" grep -q '^listening on ' "$work/$name.blocked"
  local blocked_id
  blocked_id=$(sed -n 's|^listening on .*/p2p/||p' "$work/$name.blocked" | head -n 1)
  ip netns exec "$NETNS_SPOKE_1" "$node" --group-secret "$blocked_group" --no-mdns --send --frame-size 1000 \
    --dial "/ip4/$NETNS_HUB_ADDR_1/udp/20000/quic-v1/p2p/$blocked_id" --seconds 6 --quiet >"$work/$name.dialler" 2>&1 || true

  local status=0
  wait "$receiver" || status=$?
  kill "$sender" 2>/dev/null || true
  wait "$blocked" || true
  local received
  received=$(grep -o '"frames":[0-9]*' "$work/$name.received" | cut -d: -f2)
  [ "$status" -eq 0 ] && [ "${received:-0}" -ge $frames ] ||
    { show "$work/$name.received"; show "$work/$name.sender"; in_hub nft list ruleset; fail "$name: received ${received:-0} of $frames frames"; }
  local leaked
  leaked=$(grep -o '"frames":[0-9]*' "$work/$name.blocked" | cut -d: -f2)
  [ "${leaked:-missing}" = 0 ] || { show "$work/$name.blocked"; fail "$name: port 20000 let ${leaked:-no} frames through"; }
  echo "$name: $received frames received by mDNS, port 20000 stayed closed"
}

# nftables: the table and input chain of Debian's /etc/nftables.conf, dropping what no rule accepts,
# then the page's commands.
in_hub nft -f - <<'EOF'
table inet filter {
  chain input { type filter hook input priority filter; policy drop; }
}
EOF
while read -r rule; do
  in_hub bash -c "$rule" || fail "$rule failed"
done < <(page_commands "$page" "nft add rule" | on_lan)
transfer nftables

# The page's rules for the input chain (its text block) load into a fresh namespace as the same rules.
grep -E '^ip (saddr|daddr) ' "$page" | on_lan >"$work/chain-rules"
[ "$(wc -l <"$work/chain-rules")" -eq 3 ] || fail "expected the page's three input chain rules"
{ echo 'table inet filter {'
  echo '  chain input { type filter hook input priority filter; policy drop;'
  cat "$work/chain-rules"
  echo '  }'
  echo '}'; } >"$work/chain.nft"
unshare -n nft -f "$work/chain.nft" || { cat "$work/chain.nft"; fail "the page's input chain rules do not load"; }
sorted_rules() { grep -E '^\s+ip ' | sed 's/^\s*//' | sort; }
from_commands=$(in_hub nft list chain inet filter input | sorted_rules)
from_block=$(unshare -n bash -c "nft -f '$work/chain.nft' && nft list chain inet filter input" | sorted_rules)
[ "$from_commands" = "$from_block" ] || fail "the input chain block and the nft commands differ: '$from_block' / '$from_commands'"
echo "nftables: the input chain block equals the commands"
in_hub nft flush ruleset

# ufw, enabled with its defaults (incoming denied) on a private copy of /etc/ufw, without its sysctl
# settings; the page's commands add the rules.
mkdir "$work/ufw"
cp -a /etc/ufw/. "$work/ufw/"
: >"$work/ufw/sysctl.conf"
ufw_rules=$(page_commands "$page" "ufw allow" | on_lan)
in_hub unshare -m --propagation private bash -c "
  set -e
  mount --bind '$work/ufw' /etc/ufw
  ufw --force enable >/dev/null
  $ufw_rules
  ufw status" >"$work/ufw.status" 2>&1 || { show "$work/ufw.status"; fail "the page's ufw commands failed"; }
[ "$(grep -c ALLOW "$work/ufw.status")" -eq 3 ] || { show "$work/ufw.status"; fail "ufw status lists other than three rules"; }
transfer ufw
echo "docs_firewall_test: all checks passed"
