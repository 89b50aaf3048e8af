#pragma once
// How large the encoder's rate-control buffer may be so that its largest frame (a key frame) crosses
// the slowest link within a time. A frame can take at most what the buffer holds: its milliseconds at
// the encoder's bit rate.
#include <cstdint>
#include <optional>

#include "gst-plugin/src/p2psink/bitrate_controller.h"

namespace sorvane {

// The default of "max-burst", ms: a key frame that crosses in 80 ms, with the link's round trip and
// the frame queued before it, arrives within 100 ms.
inline constexpr uint32_t DEFAULT_MAX_BURST_MS = 80;
// The highest "max-burst": x264enc's buffer ends at 10 s, and a longer burst is no limit on a live
// stream.
inline constexpr uint32_t MAX_BURST_LIMIT_MS = 10'000;

// The buffer, in ms at `bitrate_kbps`, that holds what a link delivering `link_bits_per_second`
// carries in `burst_ms`: at least 1 ms (0 turns an encoder's buffer off, and with it the limit), at
// most `ceiling_ms` (the buffer the encoder was given, never made larger; 0, no buffer, stays 0).
uint32_t buffer_ms_for_burst(uint32_t burst_ms, uint64_t link_bits_per_second, uint32_t bitrate_kbps,
                             uint32_t ceiling_ms);

// Decides the encoder's buffer after each look at the links, from the rate of the bottleneck that the
// bit rate was last lowered for: single samples of a filled window run far above the link
// (acknowledgements that arrive bunched), and the bit rate's controller passes over those. A plain
// object; one thread.
class BufferFitter {
 public:
  // `given_ms`: the encoder's buffer when it was found, the most it is ever set to.
  explicit BufferFitter(uint32_t given_ms) : given_ms_(given_ms), buffer_ms_(given_ms) {}

  // The buffer to set now, when it should change. `changed_to` is the bit rate the controller just
  // set (absent: none), from the observation `slowest`; `burst_ms` is max-burst now (0: the given
  // buffer). The buffer is fitted when the bit rate or max-burst changed, once the link has been a
  // bottleneck the bit rate was lowered for.
  std::optional<uint32_t> fit(uint32_t burst_ms, uint32_t bitrate_kbps, std::optional<uint32_t> changed_to,
                              std::optional<LinkObservation> slowest);

  // The rate the buffer is fitted to, when one is known.
  std::optional<uint64_t> link_bits_per_second() const { return link_bits_per_second_; }

 private:
  uint32_t given_ms_;
  uint32_t buffer_ms_;  // as last set
  std::optional<uint64_t> link_bits_per_second_;
  std::optional<uint32_t> fitted_for_burst_ms_;
};

}  // namespace sorvane
