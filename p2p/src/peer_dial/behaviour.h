#pragma once
// Peer dialing: turns the peers that mDNS reports into outgoing connections and keeps redialling
// them. Of two peers that know each other only the one with the smaller peer id dials, so a pair ends
// up with one connection. Addresses configured by hand are dialled and redialled the same way, but
// whatever the peer ids' order and for as long as the node runs. Discovery records come from anyone on
// the link, so dials are bounded: only so many are under way at once (redials only part of them, so that
// a newly announced peer is dialled at once), and an address whose dial failed is left alone for a
// pause that doubles with each further failure. A node announces its own addresses, so peers announced
// by their own host are dialled before those that a host announced for another one, and the latter
// never take every place, however many are made up. Installs no stream protocol and never refuses a
// connection.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "netstack/mdns/peer_table.h"
#include "netstack/swarm/behaviour.h"

namespace p2p::peer_dial {

using Clock = std::chrono::steady_clock;
// (peer id, address) pairs as an mDNS discovery or expiry event carries them.
using PeerAddresses = std::vector<netstack::mdns::ReportedPair>;

// Node thread only: the node's event loop calls on_discovered/on_expired, the swarm the rest.
class PeerDialBehaviour final
    : public netstack::swarm::NetworkBehaviour<netstack::swarm::NoEvent, netstack::swarm::NoEvent,
                                               netstack::swarm::NoEvent> {
 public:
  using Action = netstack::swarm::BehaviourAction<netstack::swarm::NoEvent, netstack::swarm::NoEvent>;

  // `excluded_peers` are never dialled. `now` is the monotonic clock (a test may pass its own).
  PeerDialBehaviour(netstack::PeerId local_peer_id, std::vector<netstack::PeerId> excluded_peers,
                    std::function<Clock::time_point()> now = Clock::now);

  // Remembers every reported address (an address once reported by its own host stays so), then rebuilds
  // the dial requests and asks for a work step.
  void on_discovered(const PeerAddresses& discovered);
  // Forgets the reported addresses; a peer without addresses is no longer dialled. Requests already
  // queued stay queued.
  void on_expired(const PeerAddresses& expired);
  // Adds an address that ends in /p2p/<peer id> (false for one without) to the peers dialled at every
  // rebuild; no expiry removes it. Queues the dial requests at once, ahead of any work step.
  bool add_configured_address(const netstack::Multiaddr& address);

  // For a node that shuts down: the queued requests are dropped and no rebuild makes new ones, so the
  // connections that the shutdown closes are not dialled again.
  void stop_dialing();

  rt::Expected<std::unique_ptr<Handler>, netstack::swarm::ConnectionDenied> handle_established_connection(
      const netstack::swarm::ConnectionInfo& info) override;
  // Any closed connection rebuilds the dial requests; other notifications are ignored.
  void on_swarm_event(const netstack::swarm::FromSwarm& event) override;
  void on_connection_handler_event(const netstack::PeerId&, netstack::ConnectionId,
                                   netstack::swarm::NoEvent) override {}
  // Hands out the first queued dial request that the bounds on dials in flight admit; with none handed
  // out, rebuilds them once more than `redial_interval` has passed since the last timed rebuild (that
  // step itself hands out nothing). Configured peers come first, then peers with an address that their
  // own host announced, then the rest.
  std::optional<Action> poll() override;
  void set_waker(std::function<void()> wake) override { wake_ = std::move(wake); }

  // How often the dial requests are rebuilt while nothing else rebuilds them.
  static constexpr Clock::duration redial_interval = std::chrono::seconds(5);
  // Dials under way at once. A group on one LAN is a handful of peers, each dial tries up to the
  // swarm's dial concurrency of addresses; forged records beyond this wait instead of flooding a host.
  static constexpr size_t max_dials_in_flight = 8;
  // Of those, redials of peers dialled before. Peers that left without a goodbye stay announced for
  // their records' time-to-live, and a dial to one fails only at its handshake timeout; the places
  // left over go to peers never dialled yet, so that a newly announced peer is dialled at once.
  static constexpr size_t max_redials_in_flight = 4;
  // Of those, the dials to peers known only from records that a host announced for another host. Such
  // records cost nothing to make up and their dials to silent addresses last the whole handshake
  // timeout, so they get half the places and the other half stays for nodes that announced themselves.
  static constexpr size_t max_third_party_dials_in_flight = max_dials_in_flight / 2;
  // An address whose dial failed is not dialled again for this pause, doubled after every further
  // failure up to the cap and forgotten once a dial to it succeeds. The cap still retries a member that
  // was away within a couple of minutes.
  static constexpr Clock::duration first_dial_backoff = std::chrono::seconds(2);
  static constexpr Clock::duration max_dial_backoff = std::chrono::minutes(2);

 private:
  struct KnownAddress {
    netstack::Multiaddr address;
    bool self_announced;  // reported at least once by the host that it points at
  };
  struct QueuedDial {
    netstack::swarm::DialOpts opts;
    bool third_party;  // every address of it came from a host announcing another one
  };
  struct Backoff {
    Clock::duration pause;        // the current pause; the next failure doubles it
    Clock::time_point not_before;  // the address is left out of dials until then
  };

  void rebuild_dials();
  void dial_failed(const std::vector<netstack::DialFailure>& failures);
  bool backing_off(const netstack::Multiaddr& address, Clock::time_point now) const;

  size_t third_party_dials_in_flight() const;

  std::deque<QueuedDial> pending_dials_;  // from the last rebuild, in the order they go out
  Clock::time_point last_rebuild_;                       // construction or the last timed rebuild
  // Each peer's addresses in the order they were first reported, without repeats.
  std::map<netstack::PeerId, std::vector<KnownAddress>> known_peers_;
  // Configured addresses per peer, in the order they were added, without repeats.
  std::map<netstack::PeerId, std::vector<netstack::Multiaddr>> configured_peers_;
  std::set<netstack::PeerId> excluded_peers_;
  // Announced by Dialing, until established or failed; whether the dial is a third-party one.
  std::map<netstack::ConnectionId, bool> dials_in_flight_;
  std::set<netstack::ConnectionId> redials_in_flight_;  // the part of them that redial a peer
  std::set<netstack::PeerId> dialled_before_;  // peers a dial was started to, until they expire
  // Peers of third-party dials handed out whose Dialing (or refusal) has not arrived yet.
  std::set<netstack::PeerId> third_party_handed_out_;
  std::unordered_map<netstack::Multiaddr, Backoff> backoff_;  // by address without /p2p/
  netstack::PeerId local_peer_id_;
  std::function<Clock::time_point()> now_;
  std::function<void()> wake_;
  bool stopped_ = false;
};

}  // namespace p2p::peer_dial
