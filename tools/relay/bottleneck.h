#pragma once
// A bottleneck link: a fixed rate with a bounded queue in front of it, as at the router before a
// slower hop. Datagrams cross it one after another; what finds the queue full is dropped at the tail.
#include <chrono>
#include <cstddef>
#include <optional>

namespace relay {

// The queue's length in time at the link's rate. 50 ms is a router buffer of the usual size for an
// access link: it absorbs a video frame's burst (about 30 kB at 5 Mbit/s) without loss, and is short
// enough that a sender above the rate sees losses within a few round trips instead of seconds of delay.
inline constexpr std::chrono::milliseconds DEFAULT_QUEUE{50};

// One direction's link; the relay gives each direction a link of its own with the same settings.
struct LinkConfig {
  double rate_mbit = 0;  // 0 = unlimited: no queue, nothing dropped
  std::chrono::milliseconds queue = DEFAULT_QUEUE;
};

// Departure times on one link: a datagram of `bytes` holds the link for bytes*8/rate (UDP payload,
// no headers) and waits until the datagrams before it have crossed. One thread.
class Bottleneck {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Bottleneck(LinkConfig config) : config_(config) {}

  // When a datagram that reaches the link at `now` has wholly crossed it, or nothing when it would
  // wait longer than the queue's length for its turn (the tail drop); `now` never goes back between
  // calls. Unlimited, it crosses at once: the answer is `now`.
  std::optional<Clock::time_point> admit(size_t bytes, Clock::time_point now);

 private:
  LinkConfig config_;
  Clock::time_point busy_until_{};  // when the last admitted datagram has crossed
};

}  // namespace relay
