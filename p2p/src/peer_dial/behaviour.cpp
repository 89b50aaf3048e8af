/*
 * Keeps two address tables, one filled by discovery and one by configuration, and derives from
 * them a queue of dial requests. A rebuild replaces the whole queue, and each poll hands at most
 * one request from it to the swarm. The swarm's notifications then close the loop: a started dial
 * takes a place, its success or failure frees it, a failed address gets a pause, and a closed
 * connection causes the next rebuild. The queue holds nothing that the tables cannot produce
 * again, so dropping it loses only requests for addresses that have expired or are backing off.
 */
#include "p2p/src/peer_dial/behaviour.h"

#include <algorithm>
#include <iterator>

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

// Members are initialised in the order of their declaration, last_rebuild_ before now_, so the
// clock is read before it is moved away. Declaring now_ first would call an emptied function here.
PeerDialBehaviour::PeerDialBehaviour(netstack::PeerId local_peer_id, std::vector<netstack::PeerId> excluded_peers,
                                     std::function<Clock::time_point()> now)
    : last_rebuild_(now()),
      excluded_peers_(excluded_peers.begin(), excluded_peers.end()),
      local_peer_id_(std::move(local_peer_id)),
      now_(std::move(now)) {}

void PeerDialBehaviour::on_discovered(const PeerAddresses& discovered) {
  for (const auto& pair : discovered) {
    P2P_DEBUG(TARGET, "mDNS discovery", field("peer", pair.peer), field("addr", pair.address));
    auto& addresses = known_peers_[pair.peer];
    auto known = std::find_if(addresses.begin(), addresses.end(),
                              [&](const KnownAddress& entry) { return entry.address == pair.address; });
    if (known == addresses.end()) {
      addresses.push_back(KnownAddress{pair.address, pair.self_announced});
    } else {
      // An address first claimed by another host and later announced by its own turns true here,
      // which moves its peer out of the third-party queue at the rebuild below.
      known->self_announced = known->self_announced || pair.self_announced;
    }
  }
  rebuild_dials();
  // The event loop asks for work after each event anyway; other callers get their requests out too.
  if (!pending_dials_.empty() && wake_) wake_();
}

void PeerDialBehaviour::on_expired(const PeerAddresses& expired) {
  for (const auto& pair : expired) {
    P2P_DEBUG(TARGET, "mDNS expiry", field("peer", pair.peer), field("addr", pair.address));
    auto known = known_peers_.find(pair.peer);
    // Also reached when an earlier pair of the same event removed the peer's last address.
    if (known == known_peers_.end()) continue;
    std::erase_if(known->second, [&](const KnownAddress& entry) { return entry.address == pair.address; });
    if (known->second.empty()) {
      P2P_INFO(TARGET, "all addresses expired, no more redials", field("peer", pair.peer));
      known_peers_.erase(known);
      // A peer that is announced again later then counts as new and not against the redial share.
      // A configured peer keeps its mark, because its dials go on without any discovered address.
      if (!configured_peers_.contains(pair.peer)) dialled_before_.erase(pair.peer);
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
  // The peer may still have another connection; the condition on each request lets the swarm
  // refuse a dial that is not needed.
  if (std::holds_alternative<swarm::ConnectionClosed>(event)) rebuild_dials();
  if (auto* dialing = std::get_if<swarm::Dialing>(&event)) {
    // Erasing moves the dial from handed out to in flight, so that it is counted once. A dial
    // without a peer counts as neither third-party nor redial.
    const bool third_party = dialing->peer && third_party_handed_out_.erase(*dialing->peer) > 0;
    dials_in_flight_.emplace(dialing->connection, third_party);
    // insert reports false when the peer was there already: the first dial to a peer only marks
    // it, the second is a redial.
    if (dialing->peer && !dialled_before_.insert(*dialing->peer).second)
      redials_in_flight_.insert(dialing->connection);
  }
  if (auto* established = std::get_if<swarm::ConnectionEstablished>(&event)) {
    dials_in_flight_.erase(established->connection);
    redials_in_flight_.erase(established->connection);
    // Only an outgoing connection proves that the address can be dialled; an incoming one leaves
    // the pauses alone.
    if (established->endpoint.role == netstack::Role::Dialer)
      backoff_.erase(established->endpoint.remote_address.without_peer_id());
  }
  if (auto* failed = std::get_if<swarm::OutgoingConnectionError>(&event)) {
    dials_in_flight_.erase(failed->connection);
    redials_in_flight_.erase(failed->connection);
    // A dial refused before its Dialing came would otherwise hold a third-party place for good.
    if (failed->peer) third_party_handed_out_.erase(*failed->peer);
    // Other kinds, such as a refusal because the peer is connected, say nothing about the address
    // and earn no pause.
    if (failed->error.kind == swarm::DialError::Kind::Transport) dial_failed(failed->error.failures);
  }
}

void PeerDialBehaviour::dial_failed(const std::vector<netstack::DialFailure>& failures) {
  const Clock::time_point now = now_();
  for (const auto& failure : failures) {
    // Without the peer id, a configured address and the same one from discovery share a single
    // pause.
    const netstack::Multiaddr address = failure.address.without_peer_id();
    auto [entry, first] = backoff_.try_emplace(address, Backoff{first_dial_backoff, now});
    // Repeated failures give 2, 4, 8, 16, 32, 64 and then 120 seconds, as 128 is cut to the cap. A
    // pause that has run out still counts, so the next failure doubles it.
    if (!first) entry->second.pause = std::min<Clock::duration>(entry->second.pause * 2, max_dial_backoff);
    entry->second.not_before = now + entry->second.pause;
    P2P_DEBUG(TARGET, "dial failed, backing off", field("addr", address),
              field("pause_ms", std::chrono::duration_cast<std::chrono::milliseconds>(entry->second.pause).count()));
  }
}

bool PeerDialBehaviour::backing_off(const netstack::Multiaddr& address, Clock::time_point now) const {
  auto entry = backoff_.find(address.without_peer_id());
  // The end is exclusive: after a failure at second 10 with a pause of 2, the address is ready
  // again at second 12 exactly.
  return entry != backoff_.end() && now < entry->second.not_before;
}

size_t PeerDialBehaviour::third_party_dials_in_flight() const {
  return static_cast<size_t>(
      std::count_if(dials_in_flight_.begin(), dials_in_flight_.end(), [](const auto& dial) { return dial.second; }));
}

std::optional<PeerDialBehaviour::Action> PeerDialBehaviour::poll() {
  // Third-party dials queue behind all others; a dial whose share of the places is taken waits and
  // holds back none behind it.
  if (dials_in_flight_.size() < max_dials_in_flight) {
    const bool redials_full = redials_in_flight_.size() >= max_redials_in_flight;
    // Dials handed out but not yet reported by Dialing count too, or several polls in a row could
    // overrun the share: 3 in flight and 1 handed out already fill the 4 places.
    const bool third_party_full =
        third_party_dials_in_flight() + third_party_handed_out_.size() >= max_third_party_dials_in_flight;
    auto next = std::find_if(pending_dials_.begin(), pending_dials_.end(), [&](const QueuedDial& dial) {
      // Whether a request is a redial is judged now and not when it was queued, since its peer may
      // have been dialled in between. The peer is always set, as rebuild_dials fills it in.
      return !(redials_full && dialled_before_.contains(*dial.opts.peer)) && !(third_party_full && dial.third_party);
    });
    if (next != pending_dials_.end()) {
      // Moved out before the erase, which invalidates next; the peer is likewise noted before opts
      // is moved into the action.
      QueuedDial dial = std::move(*next);
      pending_dials_.erase(next);
      if (dial.third_party) third_party_handed_out_.insert(*dial.opts.peer);
      return swarm::DialPeer{std::move(dial.opts)};
    }
  }
  const Clock::time_point now = now_();
  // Reached also when requests wait but no place is free for them. Only this branch sets
  // last_rebuild_, so frequent discoveries do not put off the timed rebuild.
  if (now - last_rebuild_ > redial_interval) {
    last_rebuild_ = now;
    rebuild_dials();
  }
  return std::nullopt;
}

void PeerDialBehaviour::rebuild_dials() {
  if (stopped_) return;
  std::deque<QueuedDial> dials, third_party_dials;
  auto excluded = [this](const netstack::PeerId& peer) {
    if (!excluded_peers_.contains(peer)) return false;
    P2P_TRACE(TARGET, "excluded from redialing", field("peer", peer));
    return true;
  };
  // One reading of the clock judges every address of this rebuild.
  const Clock::time_point now = now_();
  auto ready = [&](const netstack::Multiaddr& address) { return !backing_off(address, now); };
  // A peer all of whose addresses are backing off is not dialled at this rebuild.
  auto queue = [](std::deque<QueuedDial>& to, const netstack::PeerId& peer, std::vector<netstack::Multiaddr> addresses,
                  bool third_party) {
    if (addresses.empty()) return;
    to.push_back(QueuedDial{
        swarm::DialOpts{peer, std::move(addresses), swarm::PeerCondition::DisconnectedAndNotDialing}, third_party});
  };
  for (const auto& [peer, configured] : configured_peers_) {
    if (excluded(peer)) continue;
    std::vector<netstack::Multiaddr> addresses;
    for (const auto& address : configured)
      if (ready(address)) addresses.push_back(address);
    // Discovered addresses follow the configured ones in the same request, so a peer in both
    // tables gets one request and not two.
    if (auto known = known_peers_.find(peer); known != known_peers_.end()) {
      for (const auto& known_address : known->second)
        if (ready(known_address.address)) append_new(addresses, known_address.address);
    }
    queue(dials, peer, std::move(addresses), false);
  }
  for (const auto& [peer, known] : known_peers_) {
    // Testing for a configured peer first also keeps an excluded one from being logged twice in a
    // rebuild. The strict id comparison that follows rules out the local peer itself.
    if (configured_peers_.contains(peer) || excluded(peer)) continue;
    // The peer with the smaller id dials; the other side waits to be dialled.
    if (!(local_peer_id_ < peer)) continue;
    // Its own announcements first: the swarm tries the first addresses first.
    std::vector<netstack::Multiaddr> own, claimed;
    for (const auto& known_address : known) {
      if (ready(known_address.address)) (known_address.self_announced ? own : claimed).push_back(known_address.address);
    }
    // Taken before the claimed addresses are appended and after the pauses are applied: a peer
    // whose own addresses all back off counts as third-party for now. With addresses 1 and 3
    // claimed and 2 and 4 its own, the request lists 2, 4, 1, 3.
    const bool third_party = own.empty();
    own.insert(own.end(), claimed.begin(), claimed.end());
    queue(third_party ? third_party_dials : dials, peer, std::move(own), third_party);
  }
  std::move(third_party_dials.begin(), third_party_dials.end(), std::back_inserter(dials));
  // Requests not yet handed out are discarded here, so none is queued twice.
  pending_dials_ = std::move(dials);
}

}  // namespace p2p::peer_dial
