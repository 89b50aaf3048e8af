#include "tests/hostile/mdns_forgery.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"
#include "netstack/mdns/protocol.h"
#include "tests/support/udp_socket.h"

namespace hostile {
namespace {

netstack::PeerId new_peer() {
  return netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());
}

netstack::Multiaddr with_peer(const netstack::Multiaddr& address, const netstack::PeerId& peer) {
  return address.with(netstack::P2p{peer});
}

}  // namespace

ForgedAnnouncements made_up_peers(const std::vector<netstack::mdns::Ip4Address>& sources,
                                  netstack::mdns::Ip4Address subnet, size_t pairs, uint32_t ttl_seconds) {
  ForgedAnnouncements made{sources, std::vector<std::vector<netstack::Multiaddr>>(sources.size()), ttl_seconds};
  // Host numbers 20 to 79: clear of the LAN's own hosts and of the forging host's addresses.
  for (size_t k = 0; k < pairs; ++k) {
    const std::string address = "/ip4/" + std::to_string(subnet[0]) + "." + std::to_string(subnet[1]) + "." +
                                std::to_string(subnet[2]) + "." + std::to_string(20 + k % 60) + "/udp/" +
                                std::to_string(20000 + k) + "/quic-v1";
    made.pairs_by_source[k % sources.size()].push_back(with_peer(*netstack::Multiaddr::parse(address), new_peer()));
  }
  return made;
}

ForgedAnnouncements peers_at(netstack::mdns::Ip4Address source, const netstack::Multiaddr& address, size_t peers,
                             uint32_t ttl_seconds) {
  ForgedAnnouncements made{{source}, {{}}, ttl_seconds};
  for (size_t k = 0; k < peers; ++k) made.pairs_by_source[0].push_back(with_peer(address, new_peer()));
  return made;
}

rt::Expected<uint64_t, std::string> send_round(const ForgedAnnouncements& announcements) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(netstack::mdns::MDNS_PORT);
  std::memcpy(&group.sin_addr, netstack::mdns::MDNS_GROUP.data(), 4);
  uint64_t sent = 0;
  for (size_t i = 0; i < announcements.sources.size(); ++i) {
    auto socket = test_support::UdpSocket::bound_to(announcements.sources[i], netstack::mdns::MDNS_PORT);
    if (!socket) return rt::unexpected(socket.error());
    // One instance per pair, as that many separate nodes would announce themselves.
    size_t instance = 0;
    for (const auto& pair : announcements.pairs_by_source[i]) {
      const std::string name = "forged" + std::to_string(i) + "x" + std::to_string(instance++);
      for (const auto& packet : netstack::mdns::build_responses(name, {pair}, announcements.ttl_seconds)) {
        if (!socket->send_to(group, packet)) return rt::unexpected(std::string("sending to the mDNS group failed"));
        ++sent;
      }
    }
  }
  return sent;
}

}  // namespace hostile
