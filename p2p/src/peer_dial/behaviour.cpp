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
      if (!configured_peers_.contains(peer)) dialled_before_.erase(peer);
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
  if (auto* dialing = std::get_if<swarm::Dialing>(&event)) {
    dials_in_flight_.insert(dialing->connection);
    if (dialing->peer && !dialled_before_.insert(*dialing->peer).second)
      redials_in_flight_.insert(dialing->connection);
  }
  if (auto* established = std::get_if<swarm::ConnectionEstablished>(&event)) {
    dials_in_flight_.erase(established->connection);
    redials_in_flight_.erase(established->connection);
    if (established->endpoint.role == netstack::Role::Dialer)
      backoff_.erase(established->endpoint.remote_address.without_peer_id());
  }
  if (auto* failed = std::get_if<swarm::OutgoingConnectionError>(&event)) {
    dials_in_flight_.erase(failed->connection);
    redials_in_flight_.erase(failed->connection);
    if (failed->error.kind == swarm::DialError::Kind::Transport) dial_failed(failed->error.failures);
  }
}

void PeerDialBehaviour::dial_failed(const std::vector<netstack::DialFailure>& failures) {
  const Clock::time_point now = now_();
  for (const auto& failure : failures) {
    const netstack::Multiaddr address = failure.address.without_peer_id();
    auto [entry, first] = backoff_.try_emplace(address, Backoff{first_dial_backoff, now});
    if (!first) entry->second.pause = std::min<Clock::duration>(entry->second.pause * 2, max_dial_backoff);
    entry->second.not_before = now + entry->second.pause;
    P2P_DEBUG(TARGET, "dial failed, backing off", field("addr", address),
              field("pause_ms", std::chrono::duration_cast<std::chrono::milliseconds>(entry->second.pause).count()));
  }
}

bool PeerDialBehaviour::backing_off(const netstack::Multiaddr& address, Clock::time_point now) const {
  auto entry = backoff_.find(address.without_peer_id());
  return entry != backoff_.end() && now < entry->second.not_before;
}

std::optional<PeerDialBehaviour::Action> PeerDialBehaviour::poll() {
  if (dials_in_flight_.size() < max_dials_in_flight) {
    const bool redials_full = redials_in_flight_.size() >= max_redials_in_flight;
    auto next = std::find_if(pending_dials_.begin(), pending_dials_.end(), [&](const swarm::DialOpts& dial) {
      return !redials_full || !dialled_before_.contains(*dial.peer);
    });
    if (next != pending_dials_.end()) {
      swarm::DialOpts dial = std::move(*next);
      pending_dials_.erase(next);
      return swarm::DialPeer{std::move(dial)};
    }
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
  const Clock::time_point now = now_();
  // A peer all of whose addresses are backing off is not dialled at this rebuild.
  auto dial = [&](const netstack::PeerId& peer, const std::vector<netstack::Multiaddr>& addresses) {
    std::vector<netstack::Multiaddr> ready;
    for (const auto& address : addresses)
      if (!backing_off(address, now)) ready.push_back(address);
    if (ready.empty()) return;
    dials.push_back(swarm::DialOpts{peer, std::move(ready), swarm::PeerCondition::DisconnectedAndNotDialing});
  };
  for (const auto& [peer, configured] : configured_peers_) {
    if (excluded(peer)) continue;
    std::vector<netstack::Multiaddr> addresses = configured;
    if (auto known = known_peers_.find(peer); known != known_peers_.end()) {
      for (const auto& address : known->second) append_new(addresses, address);
    }
    dial(peer, addresses);
  }
  for (const auto& [peer, addresses] : known_peers_) {
    if (configured_peers_.contains(peer) || excluded(peer)) continue;
    // The peer with the smaller id dials; the other side waits to be dialled.
    if (local_peer_id_ < peer) dial(peer, addresses);
  }
  pending_dials_ = std::move(dials);
}

}  // namespace p2p::peer_dial
