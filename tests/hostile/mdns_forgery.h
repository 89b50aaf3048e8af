#pragma once
// Forged mDNS responses, as any host on the link can send them: announcements of peers that do not
// exist, from several source addresses of the forging host.
#include <cstdint>
#include <string>
#include <vector>

#include "netstack/mdns/link_scope.h"
#include "netstack/multiaddr/multiaddr.h"
#include "runtime/expected.h"

namespace hostile {

// The (peer, address) pairs each source address announces; every address ends in its /p2p/<id>.
struct ForgedAnnouncements {
  std::vector<netstack::mdns::Ip4Address> sources;
  std::vector<std::vector<netstack::Multiaddr>> pairs_by_source;
  uint32_t ttl_seconds = 0;
};

// `pairs` pairs spread over `sources`, each a new peer id at a made-up address inside `subnet` (a /24,
// its first three bytes), none of which answers.
ForgedAnnouncements made_up_peers(const std::vector<netstack::mdns::Ip4Address>& sources,
                                  netstack::mdns::Ip4Address subnet, size_t pairs, uint32_t ttl_seconds);
// `peers` new peer ids, all at `address`, announced from `source`.
ForgedAnnouncements peers_at(netstack::mdns::Ip4Address source, const netstack::Multiaddr& address, size_t peers,
                             uint32_t ttl_seconds);

// Sends every announcement once, to the mDNS group; returns the datagrams sent. One thread.
rt::Expected<uint64_t, std::string> send_round(const ForgedAnnouncements& announcements);

}  // namespace hostile
