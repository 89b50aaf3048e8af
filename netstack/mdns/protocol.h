#pragma once
// The libp2p mDNS discovery messages (libp2p specs, discovery/mdns.md): the peer query, the responses
// that announce a node's addresses, and reading the announced (peer id, address) pairs from a response.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/identity/peer_id.h"
#include "netstack/mdns/dns_message.h"
#include "netstack/mdns/link_scope.h"
#include "netstack/multiaddr/multiaddr.h"

namespace netstack::mdns {

inline constexpr std::string_view SERVICE_NAME = "_p2p._udp.local";
inline constexpr uint16_t MDNS_PORT = 5353;
inline constexpr std::array<uint8_t, 4> MDNS_GROUP = {224, 0, 0, 251};
// Largest UDP payload that fits an Ethernet frame without fragmentation.
inline constexpr size_t MAX_PACKET_SIZE = 1472;

// The query for every peer on the link: "_p2p._udp.local" PTR IN, multicast response asked for.
std::vector<uint8_t> build_query();

// Responses announcing `addresses` (each ending in /p2p/<our id>) under the instance name
// "<peer_name>._p2p._udp.local": one PTR answer and one TXT "dnsaddr=<address>" additional record per
// address, every record with `ttl_seconds`. Addresses whose TXT string would exceed 255 bytes are left
// out; more addresses than fit `max_packet` bytes are spread over several responses. No address, no
// response.
std::vector<std::vector<uint8_t>> build_responses(std::string_view peer_name, const std::vector<Multiaddr>& addresses,
                                                  uint32_t ttl_seconds, size_t max_packet = MAX_PACKET_SIZE);

// The addresses a node announces on one interface: its listen addresses whose first component is one
// of the interface's IPv4 addresses, and unspecified ones (/ip4/0.0.0.0/...) expanded to each of them,
// every one ending in /p2p/<local_peer>, without duplicates, in listen-address order.
std::vector<Multiaddr> addresses_for_interface(const std::vector<Multiaddr>& listen_addresses,
                                               const std::vector<Ip4Address>& interface_addresses,
                                               const PeerId& local_peer);

// Whether `message` is a query that asks for the libp2p service (PTR or ANY, class IN or ANY).
bool is_peer_query(const DnsMessage& message);

// One address a response announced; `address` carries no /p2p suffix.
struct AnnouncedAddress {
  PeerId peer;
  Multiaddr address;
  uint32_t ttl_seconds;
};

// The pairs a response announces: "dnsaddr=" strings of TXT records (answers and additional records)
// whose owner is the target of a "_p2p._udp.local" PTR answer. Strings that do not parse, or whose
// address names no peer, are skipped one by one; a pair announced twice is reported once, with the
// larger time-to-live.
std::vector<AnnouncedAddress> read_announced_addresses(const DnsMessage& message);

}  // namespace netstack::mdns
