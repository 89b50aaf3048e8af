#pragma once
// The clock every ngtcp2 timestamp of the transport is read from.
#include <chrono>

#include <ngtcp2/ngtcp2.h>

namespace netstack::quic {

// Nanoseconds of the steady clock: connections, Retry tokens and their checks share this time base.
inline ngtcp2_tstamp quic_timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace netstack::quic
