/*
 * Converts the node's per-connection statistics into nested GStreamer values: one structure per
 * peer, collected in an array that becomes a field of `stats`. Ownership moves upward at each
 * step, from structure to entry, array and finally `stats`, so nothing is copied or freed along
 * the way.
 */
#include "gst-plugin/src/common/peer_stats_field.h"

#include <chrono>

namespace sorvane {
namespace {

// Times before the epoch become 0; cast directly, -1 would turn into 18446744073709551615.
guint64 micros_since_epoch(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return since > 0 ? static_cast<guint64>(since) : 0;
}

guint64 micros(std::chrono::microseconds duration) {
  return duration.count() > 0 ? static_cast<guint64>(duration.count()) : 0;
}

// Each value is cast to guint64 because the variadic call reads exactly 64 bits for G_TYPE_UINT64;
// an argument of another width would garble the ones after it.
void add_link_rate(GstStructure* structure, const p2p::LinkRate& rate) {
  gst_structure_set(structure, "delivery-rate-bps", G_TYPE_UINT64, static_cast<guint64>(rate.delivery_rate_bits_per_second),
                    "cwnd-bytes", G_TYPE_UINT64, static_cast<guint64>(rate.congestion_window_bytes),
                    "bytes-in-flight", G_TYPE_UINT64, static_cast<guint64>(rate.bytes_in_flight), "srtt-us",
                    G_TYPE_UINT64, micros(rate.smoothed_rtt), "window-full-sends", G_TYPE_UINT64,
                    static_cast<guint64>(rate.window_full_sends), nullptr);
}

GstStructure* peer_structure(const p2p::PeerStats& peer) {
  const std::string peer_id = peer.peer_id.to_base58();
  GstStructure* structure = gst_structure_new(
      PEER_STATS_NAME, "peer-id", G_TYPE_STRING, peer_id.c_str(), "connection-id", G_TYPE_UINT64,
      static_cast<guint64>(peer.connection_id), "address", G_TYPE_STRING, peer.address.c_str(), "connected-since",
      G_TYPE_UINT64, micros_since_epoch(peer.connected_since), "admitted", G_TYPE_BOOLEAN, peer.admitted ? TRUE : FALSE,
      "frames-received", G_TYPE_UINT64, static_cast<guint64>(peer.frames_received), "bytes-received", G_TYPE_UINT64,
      static_cast<guint64>(peer.bytes_received), "frames-sent", G_TYPE_UINT64, static_cast<guint64>(peer.frames_sent),
      "bytes-sent", G_TYPE_UINT64, static_cast<guint64>(peer.bytes_sent), "frames-dropped", G_TYPE_UINT64,
      static_cast<guint64>(peer.frames_dropped), nullptr);
  // Measurements not yet available are left out instead of set to 0, so a reader can tell "not
  // measured" from a real zero and must check that the field exists.
  if (peer.rtt_last) gst_structure_set(structure, "rtt-last-us", G_TYPE_UINT64, micros(*peer.rtt_last), nullptr);
  if (peer.rtt_smoothed)
    gst_structure_set(structure, "rtt-smoothed-us", G_TYPE_UINT64, micros(*peer.rtt_smoothed), nullptr);
  if (peer.link_rate) add_link_rate(structure, *peer.link_rate);
  return structure;
}

}  // namespace

void add_peers_field(GstStructure* stats, const p2p::NodeHandle* node) {
  GValue peers = G_VALUE_INIT;
  g_value_init(&peers, GST_TYPE_ARRAY);
  if (node != nullptr) {
    for (const auto& peer : node->peer_stats()) {
      GValue entry = G_VALUE_INIT;
      g_value_init(&entry, GST_TYPE_STRUCTURE);
      // The entry takes over the new structure, and the append below takes over the entry's
      // contents, so neither must be freed or unset here.
      g_value_take_boxed(&entry, peer_structure(peer));
      gst_value_array_append_and_take_value(&peers, &entry);
    }
  }
  // Runs for a null node too, so "peers" is present as an empty array. `stats` now owns the array,
  // which must not be unset afterwards.
  gst_structure_take_value(stats, "peers", &peers);
}

}  // namespace sorvane
