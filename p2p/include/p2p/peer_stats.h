#pragma once
// What a node knows of each connection to a connected peer: where it goes, since when, whether the
// group admitted it, the frames carried each way, the round-trip time its pings measured and the
// rate its congestion controller sees.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "netstack/core/connection.h"
#include "netstack/identity/peer_id.h"
#include "p2p/link_rate.h"

namespace p2p {

// One established connection at the moment of the snapshot; a peer connected twice (both sides
// dialled) has two. A plain value; any thread.
struct PeerStats {
  netstack::PeerId peer_id;
  netstack::ConnectionId connection_id;
  std::string address;  // remote multiaddress: the dialled one, or the peer's as seen here
  // Wall-clock time the connection was established (comparable with g_get_real_time()).
  std::chrono::system_clock::time_point connected_since;
  bool admitted = false;  // the peer passed group authentication on this connection
  // Data link frames and their payload bytes (frame envelopes not counted). Received counts every
  // frame decoded from the peer's streams; sent counts frames written whole to a stream to the peer.
  uint64_t frames_received = 0;
  uint64_t bytes_received = 0;
  uint64_t frames_sent = 0;
  uint64_t bytes_sent = 0;
  // Outgoing frames this connection never sent: too old to arrive in time, superseded by a newer one
  // while the link was behind, or passed over by the outgoing channel.
  uint64_t frames_dropped = 0;
  // The last ping's round-trip time and its smoothed average (new = old + (sample - old) / 8, the
  // first sample taken as is); both absent until the first ping was answered.
  std::optional<std::chrono::microseconds> rtt_last;
  std::optional<std::chrono::microseconds> rtt_smoothed;
  // The connection's congestion state; absent until its data link started, and for a transport
  // without congestion control.
  std::optional<LinkRate> link_rate;
};

}  // namespace p2p
