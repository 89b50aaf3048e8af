#pragma once
// The "peers" field of both elements' "stats": one structure per connection of the running node.
#include <gst/gst.h>

#include "p2p/node_handle.h"

namespace sorvane {

// Name of each entry's structure in "peers".
inline constexpr const char* PEER_STATS_NAME = "peer";

// Sets "peers" in `stats` to an array (GST_TYPE_ARRAY) of "peer" structures, one per established
// connection of `node` (empty when `node` is null), in connection order, each with:
//   "peer-id" (string), "connection-id" (guint64), "address" (string, the remote multiaddress),
//   "connected-since" (guint64, microseconds since the Unix epoch, as g_get_real_time()),
//   "admitted" (boolean), "frames-received", "bytes-received", "frames-sent", "bytes-sent" (guint64,
//   payload bytes of the data link's frames), "frames-dropped" (guint64, outgoing frames the connection
//   never sent because they would have arrived too late), and, only once a ping was answered on the
//   connection, "rtt-last-us" and "rtt-smoothed-us" (guint64, microseconds), and, once the connection's
//   data link started, what its QUIC congestion controller last saw: "delivery-rate-bps" (guint64, bits
//   per second acknowledged, 0 before the first sample), "cwnd-bytes", "bytes-in-flight" (guint64),
//   "srtt-us" (guint64, QUIC's smoothed round-trip time) and "window-full-sends" (guint64, send
//   passes that ended with data waiting and the congestion window full).
void add_peers_field(GstStructure* stats, const p2p::NodeHandle* node);

}  // namespace sorvane
