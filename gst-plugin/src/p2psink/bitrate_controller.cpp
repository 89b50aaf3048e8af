/*
 * Picks an encoder bit rate from timed link observations. Each decide call runs through a fixed
 * order of checks: the limits, the wait after a change, a missing observation, the lowering path,
 * then the probe. Every new rate goes through change_to, which restarts both timers, so successive
 * calls need times that do not go back.
 */
#include "gst-plugin/src/p2psink/bitrate_controller.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

BitrateController::BitrateController(BitrateLimits limits, uint32_t current_kbps)
    : limits_(limits), bitrate_kbps_(current_kbps) {}

uint32_t BitrateController::clamp(uint64_t kbps) const {
  return static_cast<uint32_t>(std::clamp<uint64_t>(kbps, limits_.floor_kbps, limits_.ceiling_kbps));
}

std::optional<uint32_t> BitrateController::change_to(uint32_t kbps, std::chrono::steady_clock::time_point now) {
  last_change_ = now;
  calm_since_ = now;
  if (kbps == bitrate_kbps_) return std::nullopt;
  bitrate_kbps_ = kbps;
  return kbps;
}

std::optional<uint32_t> BitrateController::decide(std::chrono::steady_clock::time_point now,
                                                  std::optional<LinkObservation> slowest) {
  if (!calm_since_) calm_since_ = now;
  if (clamp(bitrate_kbps_) != bitrate_kbps_) return change_to(clamp(bitrate_kbps_), now);
  if (last_change_ && now - *last_change_ < MIN_CHANGE_INTERVAL) {
    if (slowest && slowest->path_limited) calm_since_ = now;
    return std::nullopt;
  }
  if (!slowest) return std::nullopt;

  if (slowest->path_limited) {
    calm_since_ = now;
    if (slowest->delivery_rate_bits_per_second == 0) return std::nullopt;
    const auto share_kbps =
        static_cast<uint64_t>(static_cast<double>(slowest->delivery_rate_bits_per_second) * LINK_SHARE / 1000.0);
    const uint32_t target = clamp(share_kbps);
    // A target above the current rate also ends here, so a bottleneck never raises it. From 2048
    // the threshold is 1843.2: 800 is taken, 1920 is not.
    if (static_cast<double>(target) > static_cast<double>(bitrate_kbps_) * (1.0 - LOWER_HYSTERESIS))
      return std::nullopt;
    return change_to(target, now);
  }

  if (now - *calm_since_ < PROBE_INTERVAL || bitrate_kbps_ >= limits_.ceiling_kbps) return std::nullopt;
  // At 9 kbit/s the step rounds to 0; without the minimum of 1 the rate would never rise.
  const auto step = std::max<uint64_t>(1, static_cast<uint64_t>(std::lround(bitrate_kbps_ * PROBE_STEP)));
  return change_to(clamp(uint64_t{bitrate_kbps_} + step), now);
}

}  // namespace sorvane
