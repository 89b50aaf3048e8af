#pragma once
// Which admitted link holds the stream back, read from the node's per-connection statistics.
#include <map>
#include <optional>
#include <vector>

#include "gst-plugin/src/p2psink/bitrate_controller.h"
#include "p2p/peer_stats.h"

namespace sorvane {

// Remembers each connection's count of full congestion windows between readings. One thread.
class SlowestLink {
 public:
  // Among the admitted connections that have a rate sample: the slowest of those whose congestion
  // window filled since the previous call (path_limited), or, when none did, the slowest of all.
  // A connection seen for the first time sets its baseline and counts as not limited. Absent when no
  // admitted connection has a rate sample. Connections no longer in `peers` are forgotten.
  std::optional<LinkObservation> observe(const std::vector<p2p::PeerStats>& peers);

 private:
  std::map<netstack::ConnectionId, uint64_t> window_full_seen_;
};

}  // namespace sorvane
