#pragma once
// The clock every ngtcp2 timestamp of the transport is read from.
#include <ngtcp2/ngtcp2.h>

#include "runtime/steady_now.h"

namespace netstack::quic {

// Nanoseconds of the steady clock: connections, Retry tokens and their checks share this time base.
inline ngtcp2_tstamp quic_timestamp() { return static_cast<ngtcp2_tstamp>(rt::steady_now_ns()); }

}  // namespace netstack::quic
