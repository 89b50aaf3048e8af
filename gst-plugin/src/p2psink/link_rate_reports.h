#pragma once
// The "p2psink-link-rate" element messages: one per peer whose link rate moved much since the last.
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "p2p/peer_stats.h"

namespace sorvane {

// Name of the element messages: fields "peer-id" (base58) and "delivery-rate-bps" (guint64, bits/s).
inline constexpr const char* LINK_RATE_MESSAGE_NAME = "p2psink-link-rate";
// A peer's rate is reported again once it moved by at least this fraction of the rate last reported:
// smaller moves are the noise of the rate samples.
inline constexpr double LINK_RATE_REPORT_CHANGE = 0.2;
// Least time between two reports of one peer, so that a jittery link cannot flood the bus.
inline constexpr std::chrono::seconds LINK_RATE_REPORT_INTERVAL{1};

struct LinkRateReport {
  std::string peer_id;  // base58
  uint64_t delivery_rate_bits_per_second = 0;
};

// Decides which peers' rates to report. A peer's rate is the highest among its admitted connections
// (the one that carries the video; a second connection of the same peer idles). One thread.
class LinkRateReporter {
 public:
  // The reports due now: a peer's first non-zero rate, then each move of LINK_RATE_REPORT_CHANGE or
  // more, no sooner than LINK_RATE_REPORT_INTERVAL after its last report. Peers absent from `peers`
  // are forgotten, so what this holds is bounded by the node's connections.
  std::vector<LinkRateReport> update(std::chrono::steady_clock::time_point now,
                                     const std::vector<p2p::PeerStats>& peers);

 private:
  struct Reported {
    uint64_t bits_per_second;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Reported> reported_;
};

// The element message of `report` from `element` (full ownership to the caller).
GstMessage* make_link_rate_message(GstElement* element, const LinkRateReport& report);

}  // namespace sorvane
