#pragma once
// The steady clock as a count of nanoseconds, for time bases that are stored or sent as integers.
#include <chrono>
#include <cstdint>

namespace rt {

inline int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rt
