#pragma once
// Waiting in tests: polls a condition until it holds or a deadline passes.
#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

// Generous, so that a loaded 2-core machine (or ThreadSanitizer) still makes it.
inline constexpr std::chrono::seconds DEADLINE{30};

// Checks `condition` until it returns true or `deadline` has passed, pausing briefly between checks
// (1 ms at first, doubling up to 20 ms). Returns the last answer, for EXPECT_TRUE/ASSERT_TRUE. Any thread.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration deadline = DEADLINE) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  Clock::duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (condition()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min(pause, until - now));
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace test_support
