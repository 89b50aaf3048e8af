#pragma once
// The encoder bit rate that the slowest admitted peer's link carries: lowered when the link is the
// bottleneck, raised slowly otherwise, within a floor and a ceiling.
#include <chrono>
#include <cstdint>
#include <optional>

namespace sorvane {

// Of the rate a bottlenecked link delivered, the share the encoder may fill; the rest carries key
// frame bursts, the stream's metadata, retransmissions and the QUIC framing.
inline constexpr double LINK_SHARE = 0.8;
// Least time between two changes, so that each change can show in the next rate samples.
inline constexpr std::chrono::seconds MIN_CHANGE_INTERVAL{1};
// A lower target is taken only when it is at least this fraction below the current bit rate, so that
// the noise of the rate samples does not move the encoder.
inline constexpr double LOWER_HYSTERESIS = 0.1;
// While no link is the bottleneck, the bit rate rises by this fraction (at least 1 kbit/s) once per
// PROBE_INTERVAL without a bottleneck: a sender that has less to send than the path allows measures
// only what it sent, so the only way to learn of more room is to use a little more.
inline constexpr double PROBE_STEP = 0.05;
inline constexpr std::chrono::seconds PROBE_INTERVAL{2};

// The encoder's floor and ceiling, kbit/s; floor <= ceiling.
struct BitrateLimits {
  uint32_t floor_kbps = 0;
  uint32_t ceiling_kbps = 0;
};

// The slowest admitted link at one moment.
struct LinkObservation {
  uint64_t delivery_rate_bits_per_second = 0;
  // The congestion window filled since the previous observation: the rate is what the path carries.
  bool path_limited = false;
};

// Decides the encoder's bit rate from one observation after another. A plain object; one thread.
class BitrateController {
 public:
  BitrateController(BitrateLimits limits, uint32_t current_kbps);

  // The bit rate to set now, when it should change. `slowest` is absent while no admitted peer has a
  // rate sample; the bit rate is held then. A bit rate outside the limits is brought inside at once.
  std::optional<uint32_t> decide(std::chrono::steady_clock::time_point now, std::optional<LinkObservation> slowest);

  uint32_t bitrate_kbps() const { return bitrate_kbps_; }

 private:
  uint32_t clamp(uint64_t kbps) const;
  std::optional<uint32_t> change_to(uint32_t kbps, std::chrono::steady_clock::time_point now);

  BitrateLimits limits_;
  uint32_t bitrate_kbps_;
  std::optional<std::chrono::steady_clock::time_point> last_change_;
  // Since when no link was the bottleneck and nothing changed: the start of the probe's wait.
  std::optional<std::chrono::steady_clock::time_point> calm_since_;
};

}  // namespace sorvane
