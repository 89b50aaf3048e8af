/*
 * Reduces per-connection statistics to one rate per peer, picks the peers due for a report and
 * wraps a report in a bus message. Each rate is compared with the last one reported, not the last
 * one seen, so slow drift adds up until it counts.
 */
#include "gst-plugin/src/p2psink/link_rate_reports.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

std::vector<LinkRateReport> LinkRateReporter::update(std::chrono::steady_clock::time_point now,
                                                     const std::vector<p2p::PeerStats>& peers) {
  std::map<std::string, uint64_t> rates;
  for (const auto& peer : peers) {
    if (!peer.admitted || !peer.link_rate) continue;
    uint64_t& rate = rates[peer.peer_id.to_base58()];
    rate = std::max(rate, peer.link_rate->delivery_rate_bits_per_second);
  }
  std::erase_if(reported_, [&](const auto& entry) { return !rates.contains(entry.first); });

  std::vector<LinkRateReport> due;
  for (const auto& [peer, rate] : rates) {
    // A zero rate is skipped but keeps the peer's entry, so its interval and last rate still apply
    // afterwards.
    if (rate == 0) continue;
    auto last = reported_.find(peer);
    if (last != reported_.end()) {
      if (now - last->second.at < LINK_RATE_REPORT_INTERVAL) continue;
      const double moved = std::abs(static_cast<double>(rate) - static_cast<double>(last->second.bits_per_second));
      // After a report of 10,000, a rate of 8,100 is held back and 12,000 passes.
      if (moved < static_cast<double>(last->second.bits_per_second) * LINK_RATE_REPORT_CHANGE) continue;
    }
    reported_.insert_or_assign(peer, Reported{rate, now});
    due.push_back(LinkRateReport{peer, rate});
  }
  return due;
}

GstMessage* make_link_rate_message(GstElement* element, const LinkRateReport& report) {
  GstStructure* structure =
      gst_structure_new(LINK_RATE_MESSAGE_NAME, "peer-id", G_TYPE_STRING, report.peer_id.c_str(),
                        "delivery-rate-bps", G_TYPE_UINT64, static_cast<guint64>(report.delivery_rate_bits_per_second),
                        nullptr);
  // The message takes ownership of the structure.
  return gst_message_new_element(GST_OBJECT(element), structure);
}

}  // namespace sorvane
