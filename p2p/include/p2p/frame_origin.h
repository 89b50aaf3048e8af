#pragma once
// Where an incoming frame came from: the peer that sent it and the connection it arrived on.
#include "netstack/core/connection.h"

namespace p2p::data_link {

// One per inbound connection, shared by every frame read from it. Any thread; immutable.
struct FrameOrigin {
  netstack::PeerId peer_id;
  netstack::ConnectionId connection_id = 0;

  friend bool operator==(const FrameOrigin&, const FrameOrigin&) = default;
};

}  // namespace p2p::data_link
