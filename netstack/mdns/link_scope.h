#pragma once
// Which hosts share a link with one interface: the IPv4 subnets of its addresses. mDNS records are
// hints from anyone on the link (RFC 6762 section 11), so what a datagram comes from and what its
// records point at must lie inside these subnets.
#include <array>
#include <cstdint>
#include <vector>

#include "netstack/multiaddr/multiaddr.h"

namespace netstack::mdns {

using Ip4Address = std::array<uint8_t, 4>;

// One address of an interface and the length of its network prefix.
struct Ip4Subnet {
  Ip4Address address;
  uint8_t prefix_length;  // 0 to 32; larger values count as 32

  // Whether `host` is in this subnet.
  bool contains(const Ip4Address& host) const;
  friend bool operator==(const Ip4Subnet&, const Ip4Subnet&) = default;
};

// Whether `host` is in one of `subnets`: a datagram from anywhere else came from off the link.
bool on_link(const std::vector<Ip4Subnet>& subnets, const Ip4Address& host);
// Whether a datagram from `source` came from the link of the interface with `subnets`. Linux sends
// multicast on the loopback interface from 0.0.0.0 when the sending socket names its interface by
// index only (as ours does), and only this machine's processes can send there: on the loopback, the
// unspecified source is on the link too.
bool from_link(const std::vector<Ip4Subnet>& subnets, const Ip4Address& source);

// Whether an announced address points at a host on the link: its first component is /ip4/ in one of
// `subnets`. Other addresses (IPv6, DNS names) are not dialled on the word of a LAN hint; loopback
// addresses pass only on the loopback interface, whose subnet holds them.
bool points_on_link(const std::vector<Ip4Subnet>& subnets, const Multiaddr& address);
// Whether `address` is an address of `source`, the host that announced it: a node announcing itself
// rather than a claim about a third host. Its first component is /ip4/ with the source's address, or,
// from the unspecified source that the loopback interface shows (see from_link), a loopback address.
bool points_at_source(const Ip4Address& source, const Multiaddr& address);

}  // namespace netstack::mdns
