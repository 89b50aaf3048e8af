#pragma once
// How many connections the node holds per remote host, per peer id and before admission, and which
// connection makes room when a new one would break a quota.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netstack/core/connection.h"
#include "netstack/identity/peer_id.h"

namespace p2p::group_auth {

// An honest member holds one connection per peer, two while both dial at once; the rest is margin for a
// reconnect whose old connection is still closing.
inline constexpr size_t MAX_CONNECTIONS_PER_PEER = 4;
// Inbound connections from one IP address. One host may run several members (a sender and a few
// receivers), each with up to two connections to us.
inline constexpr size_t MAX_INBOUND_CONNECTIONS_PER_HOST = 16;
// Connections whose peer has not proved membership yet, in total. Each costs a QUIC connection and its
// streams' buffers until the token deadline; a LAN with this many peers joining at once is unusual.
inline constexpr size_t MAX_UNADMITTED_CONNECTIONS = 64;

// Which connection a new one replaces, or why it is refused. A plain value; any thread.
struct QuotaDecision {
  struct Evicted {
    netstack::ConnectionId connection;
    netstack::PeerId peer;
  };
  std::vector<Evicted> evicted;       // unadmitted connections to close, oldest first
  std::optional<std::string> refused;  // set: the new connection is not taken, for this reason
};

// The connections a node holds, each with its peer, host and admission. Node thread only.
class ConnectionQuotas {
 public:
  // Takes a new connection, making room by evicting the oldest unadmitted connection of the scope
  // (same peer, same host, all) whose quota it would break; refuses it when that scope holds only
  // admitted connections.
  QuotaDecision add(netstack::ConnectionId id, const netstack::PeerId& peer, const netstack::ConnectedPoint& endpoint);
  void admit(netstack::ConnectionId id);
  void remove(netstack::ConnectionId id);
  bool admitted(netstack::ConnectionId id) const;
  bool holds(netstack::ConnectionId id) const { return entries_.contains(id); }

 private:
  struct Entry {
    netstack::PeerId peer;
    std::optional<std::string> inbound_host;  // the remote IP of an inbound connection
    bool admitted = false;
    uint64_t order = 0;  // arrival order: the smallest is the oldest
  };

  template <class InScope>
  bool make_room(size_t quota, InScope in_scope, QuotaDecision& decision, const char* scope);

  std::map<netstack::ConnectionId, Entry> entries_;
  uint64_t next_order_ = 0;
};

}  // namespace p2p::group_auth
