#pragma once
// How large the encoder's rate-control buffer may be so that its largest frame (a key frame) crosses
// the slowest link within a time. A frame can take at most what the buffer holds: its milliseconds at
// the encoder's bit rate.
#include <cstdint>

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

}  // namespace sorvane
