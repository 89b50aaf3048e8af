#include "tools/relay/bottleneck.h"

#include <algorithm>
#include <cmath>

namespace relay {

std::optional<Bottleneck::Clock::time_point> Bottleneck::admit(size_t bytes, Clock::time_point now) {
  if (config_.rate_mbit <= 0) return now;
  const auto start = std::max(now, busy_until_);
  if (start - now > config_.queue) return std::nullopt;
  // Whole nanoseconds, rounded once per datagram: a round rate and size give exact spacing.
  const auto crossing = std::chrono::nanoseconds(
      std::llround(static_cast<double>(bytes) * 8 * 1e9 / (config_.rate_mbit * 1e6)));
  busy_until_ = start + crossing;
  return busy_until_;
}

}  // namespace relay
