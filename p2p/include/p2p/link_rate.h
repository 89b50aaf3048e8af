#pragma once
// What a connection carries, as its QUIC congestion controller last saw it.
#include <chrono>
#include <cstdint>

namespace p2p {

// A plain value; any thread.
struct LinkRate {
  // Bits per second the peer acknowledged over the latest rate sample (0 until one was taken). While
  // the sender has less to send than the path allows, this is what it sent, not what the path carries.
  uint64_t delivery_rate_bits_per_second = 0;
  uint64_t congestion_window_bytes = 0;
  uint64_t bytes_in_flight = 0;
  std::chrono::microseconds smoothed_rtt{0};
  // Send passes that ended with data waiting and the congestion window full. Monotonic: when it grew
  // between two readings, the path, not the application, limited the sending in between.
  uint64_t window_full_sends = 0;
};

}  // namespace p2p
