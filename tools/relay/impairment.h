#pragma once
// What the UDP relay does to each datagram: drop it, send it twice, hold it back so that later ones
// overtake it, and blackhole windows in which nothing passes. Decisions come from a seeded generator,
// so a run can be repeated exactly.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace relay {

using Millis = std::chrono::milliseconds;

// Impairments in percent per datagram (0..100) and delays; the same for both directions.
struct ImpairmentConfig {
  double loss_percent = 0;
  double reorder_percent = 0;
  double duplicate_percent = 0;
  Millis reorder_delay{20};  // how long a reordered datagram is held back, beyond `delay`
  Millis delay{0};           // added to every datagram that passes
  uint64_t seed = 1;
};

// The fate of one datagram that reached the relay outside a blackhole.
struct Decision {
  bool drop = false;       // lost; nothing is sent
  bool duplicate = false;  // sent twice
  bool reorder = false;    // held back by reorder_delay, so that later datagrams overtake it
  Millis send_after{0};    // when it (and its duplicate) leaves, counted from its arrival
};

// Draws the decisions. Every datagram consumes the same three draws whatever they decide, so a given
// seed gives the same sequence of decisions for any percentages. One thread.
class ImpairmentPlan {
 public:
  explicit ImpairmentPlan(const ImpairmentConfig& config) : config_(config), random_(config.seed) {}
  Decision next();

 private:
  ImpairmentConfig config_;
  std::mt19937_64 random_;
};

// Windows of total loss, from the command line (start and length, counted from the relay's start)
// and toggled by hand. One thread.
class Blackhole {
 public:
  struct Window {
    std::chrono::duration<double> after;
    std::chrono::duration<double> length;
  };
  explicit Blackhole(std::vector<Window> windows) : windows_(std::move(windows)) {}
  // Whether datagrams are swallowed `elapsed` after the start: inside a window, or toggled on by hand
  // (a toggle inverts the scheduled state).
  bool active(std::chrono::duration<double> elapsed) const;
  void toggle() { toggled_ = !toggled_; }
  // The next moment after `elapsed` at which a window begins or ends, if any.
  std::optional<std::chrono::duration<double>> next_change(std::chrono::duration<double> elapsed) const;

 private:
  std::vector<Window> windows_;
  bool toggled_ = false;
};

// Which way a datagram travels: from a client toward the forward address (the server), or back.
enum class Direction { ToServer = 0, ToClient = 1 };

// What happened to the datagrams, per direction and summed for the summary line at exit.
struct Counters {
  uint64_t received = 0;    // datagrams that reached the relay
  uint64_t forwarded = 0;   // datagrams sent on, duplicates included
  uint64_t dropped = 0;     // lost to --loss
  uint64_t blackholed = 0;  // swallowed by a blackhole
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t greased = 0;  // QUIC short-header datagrams with the fixed bit cleared (RFC 9287); not in json()
  size_t largest = 0;    // bytes of the largest datagram that reached the relay; not in json()
  // Bytes of the first datagrams that reached the relay, in arrival order (0 where none came yet); of
  // one direction only, so neither summed by += nor in json().
  std::array<size_t, 4> first_sizes{};
  uint64_t queue_dropped = 0;  // found the bottleneck's queue full (--rate-mbit, --queue-ms)
  Counters& operator+=(const Counters& other);
  std::string json() const;
};

}  // namespace relay
