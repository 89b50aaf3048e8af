/*
 * Keeps the table of held connections within its quotas. add runs make_room for the peer, host and
 * unadmitted scopes in that order and stores the new entry only if none refuses; an entry evicted
 * for one scope is already gone when the next is counted. admit puts a connection out of reach of
 * eviction, and remove frees its place.
 */
#include "p2p/src/group_auth/quotas.h"

namespace p2p::group_auth {

namespace {
// The IP component of a remote address ("/ip4/10.0.0.7"), which is what one host controls.
std::string host_of(const netstack::Multiaddr& address) {
  if (address.empty()) return {};
  // Only the first component is kept, so connections from one address on different ports count
  // together.
  return netstack::Multiaddr(std::vector<netstack::Protocol>{address.components().front()}).to_string();
}
}  // namespace

template <class InScope>
bool ConnectionQuotas::make_room(size_t quota, InScope in_scope, QuotaDecision& decision, const char* scope) {
  size_t held = 0;
  std::optional<netstack::ConnectionId> oldest_unadmitted;
  uint64_t oldest_order = 0;
  for (const auto& [id, entry] : entries_) {
    if (!in_scope(entry)) continue;
    ++held;
    if (entry.admitted) continue;
    if (!oldest_unadmitted || entry.order < oldest_order) {
      oldest_unadmitted = id;
      oldest_order = entry.order;
    }
  }
  if (held < quota) return true;
  // The unadmitted scope never gets here, because every entry it counts is a candidate for
  // eviction.
  if (!oldest_unadmitted) {
    decision.refused = std::string("connection quota per ") + scope + " reached (" + std::to_string(quota) + ")";
    return false;
  }
  // One eviction is enough, since add never lets a scope grow past its quota: 4 held of 4 become
  // 3, and the new entry makes 4 again.
  auto evicted = entries_.extract(*oldest_unadmitted);
  decision.evicted.push_back({evicted.key(), std::move(evicted.mapped().peer)});
  return true;
}

QuotaDecision ConnectionQuotas::add(netstack::ConnectionId id, const netstack::PeerId& peer,
                                    const netstack::ConnectedPoint& endpoint) {
  QuotaDecision decision;
  std::optional<std::string> host;
  // A dialed connection leaves host unset, which skips the host quota and keeps its entry from
  // matching any inbound host later.
  if (endpoint.role == netstack::Role::Listener) host = host_of(endpoint.remote_address);
  const bool room =
      make_room(MAX_CONNECTIONS_PER_PEER, [&](const Entry& e) { return e.peer == peer; }, decision, "peer") &&
      (!host || make_room(MAX_INBOUND_CONNECTIONS_PER_HOST, [&](const Entry& e) { return e.inbound_host == host; },
                          decision, "host")) &&
      make_room(MAX_UNADMITTED_CONNECTIONS, [](const Entry& e) { return !e.admitted; }, decision, "unadmitted");
  if (!room) return decision;
  entries_.emplace(id, Entry{peer, std::move(host), false, next_order_++});
  return decision;
}

void ConnectionQuotas::admit(netstack::ConnectionId id) {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.admitted = true;
}

void ConnectionQuotas::remove(netstack::ConnectionId id) { entries_.erase(id); }

bool ConnectionQuotas::admitted(netstack::ConnectionId id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.admitted;
}

}  // namespace p2p::group_auth
