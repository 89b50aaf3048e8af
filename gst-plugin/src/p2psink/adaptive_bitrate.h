#pragma once
// What p2psink does with its peers' link rates: the "p2psink-link-rate" messages and, when
// "adaptive-bitrate" is on, the upstream encoder's bit rate and the size of its largest frames.
#include <gst/base/gstbasesink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gst-plugin/src/p2psink/bitrate_controller.h"
#include "gst-plugin/src/p2psink/burst_limit.h"
#include "gst-plugin/src/p2psink/encoder_bitrate.h"
#include "gst-plugin/src/p2psink/encoder_buffer.h"
#include "gst-plugin/src/p2psink/link_rate_reports.h"
#include "gst-plugin/src/p2psink/slowest_link.h"
#include "p2p/node_handle.h"

namespace sorvane {

// How often the links are looked at: well within the one-second spacing of reports and changes, and
// rare enough that reading the statistics costs nothing against the frames.
inline constexpr std::chrono::milliseconds LINK_CHECK_INTERVAL{250};
// The defaults of "min-bitrate" and "max-bitrate", kbit/s: below 100 kbit/s no useful video is left;
// 20 Mbit/s is more than a 1080p stream needs.
inline constexpr uint32_t DEFAULT_MIN_BITRATE_KBPS = 100;
inline constexpr uint32_t DEFAULT_MAX_BITRATE_KBPS = 20'000;

// The properties, set on any thread and read at each check.
struct AdaptiveBitrateSettings {
  std::atomic<bool> enabled{false};
  std::atomic<uint32_t> min_kbps{DEFAULT_MIN_BITRATE_KBPS};
  std::atomic<uint32_t> max_kbps{DEFAULT_MAX_BITRATE_KBPS};
  std::atomic<uint32_t> max_burst_ms{DEFAULT_MAX_BURST_MS};
};

// One run's link watch. Runs on the streaming thread only (render); made at start, dropped at stop.
class LinkRateWatch {
 public:
  explicit LinkRateWatch(const AdaptiveBitrateSettings& settings) : settings_(settings) {}

  // Called for each frame; every LINK_CHECK_INTERVAL reads `node`'s statistics, posts the reports due
  // on `sink`'s bus and, when enabled, sets the encoder's bit rate.
  void on_frame(GstBaseSink* sink, const p2p::NodeHandle& node, std::chrono::steady_clock::time_point now);

 private:
  // The encoder's rate-control buffer, when it has one this can set, and what decides it.
  struct DrivenBuffer {
    EncoderBuffer buffer;
    BufferFitter fitter;
  };
  // The encoder and its controller, found at the first check with adaptation on.
  struct Driven {
    EncoderBitrate encoder;
    BitrateController controller;
    BitrateLimits limits;
    std::optional<DrivenBuffer> buffer;
  };
  void adapt(GstBaseSink* sink, std::optional<LinkObservation> slowest, std::chrono::steady_clock::time_point now);

  const AdaptiveBitrateSettings& settings_;  // the element's; outlives every run
  std::optional<std::chrono::steady_clock::time_point> last_check_;
  LinkRateReporter reporter_;
  SlowestLink slowest_;
  std::optional<Driven> driven_;
  bool encoder_missing_ = false;  // looked for once this run and not found (logged once)
};

}  // namespace sorvane
