#pragma once
// Connect and disconnect notifications of admitted peers, as programs on a node receive them.
#include <optional>
#include <string>

#include "netstack/core/connection.h"

namespace p2p::peer_state {

// One established connection as subscribers see it. Immutable value.
struct PeerConnection {
  netstack::PeerId peer_id;
  netstack::ConnectionId connection_id;
  std::string address;              // remote address: the dialled one, or the peer's as seen here
  std::optional<std::string> ipv4;  // dotted-decimal text of the address's first IPv4 component

  friend bool operator==(const PeerConnection&, const PeerConnection&) = default;
};

// A peer's first admitted connection came up (Connected, with that connection), or its last admitted
// connection closed (Disconnected, with that connection). Immutable value.
struct PeerNotification {
  enum class Kind { Connected, Disconnected };
  Kind kind;
  PeerConnection connection;

  // "Connected(peer_id: ..., connection_id: 3, address: ..., ipv4: ...)", for logs.
  std::string to_string() const;
  friend bool operator==(const PeerNotification&, const PeerNotification&) = default;
};

}  // namespace p2p::peer_state
