#pragma once
// The one span-of-time type of the stack: timeouts, intervals and measured round trips.
#include <chrono>

namespace rt {

using Duration = std::chrono::steady_clock::duration;

}  // namespace rt
