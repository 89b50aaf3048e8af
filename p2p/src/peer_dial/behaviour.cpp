#include "p2p/src/peer_dial/behaviour.h"

#include <algorithm>

#include "netstack/swarm/idle_handler.h"
#include "runtime/log/logger.h"

namespace p2p::peer_dial {

namespace swarm = netstack::swarm;

namespace {
constexpr const char* TARGET = "p2p::peer_dial::behaviour";

// Appends `address` unless the list holds it already, so that lists keep their first-seen order.
void append_new(std::vector<netstack::Multiaddr>& addresses, const netstack::Multiaddr& address) {
  if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
}
}  // namespace

PeerDialBehaviour::PeerDialBehaviour(netstack::PeerId local_peer_id, std::vector<netstack::PeerId> excluded_peers,
                                     std::function<Clock::time_point()> now)
    : last_rebuild_(now()),
      excluded_peers_(excluded_peers.begin(), excluded_peers.end()),
      local_peer_id_(std::move(local_peer_id)),
      now_(std::move(now)) {}

void PeerDialBehaviour::on_discovered(const PeerAddresses& discovered) {
  for (const auto& [peer, address] : discovered) {
    P2P_DEBUG(TARGET, "mDNS discovery", field("peer", peer), field("addr", address));
    append_new(known_peers_[peer], address);
  }
  rebuild_dials();
  // The event loop asks for work after each event anyway; other callers get their requests out too.
  if (!pending_dials_.empty() && wake_) wake_();
}

void PeerDialBehaviour::on_expired(const PeerAddresses& expired) {
  for (const auto& [peer, address] : expired) {
    P2P_DEBUG(TARGET, "mDNS expiry", field("peer", peer), field("addr", address));
    auto known = known_peers_.find(peer);
    if (known == known_peers_.end()) continue;
    std::erase(known->second, address);
    if (known->second.empty()) {
      P2P_INFO(TARGET, "all addresses expired, no more redials", field("peer", peer));
      known_peers_.erase(known);
    }
  }
}

bool PeerDialBehaviour::add_configured_address(const netstack::Multiaddr& address) {
  auto peer = address.peer_id();
  if (!peer) return false;
  append_new(configured_peers_[*peer], address);
  rebuild_dials();
  if (wake_) wake_();
  return true;
}

void PeerDialBehaviour::stop_dialing() {
  stopped_ = true;
  pending_dials_.clear();
}

rt::Expected<std::unique_ptr<PeerDialBehaviour::Handler>, swarm::ConnectionDenied>
PeerDialBehaviour::handle_established_connection(const swarm::ConnectionInfo&) {
  return std::unique_ptr<Handler>(std::make_unique<swarm::IdleHandler>());
}

void PeerDialBehaviour::on_swarm_event(const swarm::FromSwarm& event) {
  if (std::holds_alternative<swarm::ConnectionClosed>(event)) rebuild_dials();
}

std::optional<PeerDialBehaviour::Action> PeerDialBehaviour::poll() {
  if (!pending_dials_.empty()) {
    swarm::DialOpts dial = std::move(pending_dials_.front());
    pending_dials_.pop_front();
    return swarm::DialPeer{std::move(dial)};
  }
  const Clock::time_point now = now_();
  if (now - last_rebuild_ > redial_interval) {
    last_rebuild_ = now;
    rebuild_dials();
  }
  return std::nullopt;
}

void PeerDialBehaviour::rebuild_dials() {
  if (stopped_) return;
  std::deque<swarm::DialOpts> dials;
  auto excluded = [this](const netstack::PeerId& peer) {
    if (!excluded_peers_.contains(peer)) return false;
    P2P_TRACE(TARGET, "excluded from redialing", field("peer", peer));
    return true;
  };
  auto dial = [](const netstack::PeerId& peer, std::vector<netstack::Multiaddr> addresses) {
    return swarm::DialOpts{peer, std::move(addresses), swarm::PeerCondition::DisconnectedAndNotDialing};
  };
  for (const auto& [peer, configured] : configured_peers_) {
    if (excluded(peer)) continue;
    std::vector<netstack::Multiaddr> addresses = configured;
    if (auto known = known_peers_.find(peer); known != known_peers_.end()) {
      for (const auto& address : known->second) append_new(addresses, address);
    }
    dials.push_back(dial(peer, std::move(addresses)));
  }
  for (const auto& [peer, addresses] : known_peers_) {
    if (configured_peers_.contains(peer) || excluded(peer)) continue;
    // The peer with the smaller id dials; the other side waits to be dialled.
    if (local_peer_id_ < peer) dials.push_back(dial(peer, addresses));
  }
  pending_dials_ = std::move(dials);
}

}  // namespace p2p::peer_dial
