#pragma once
// The (peer id, address) pairs that mDNS responses announced, each with the time its announcement lapses.
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "netstack/identity/peer_id.h"
#include "netstack/multiaddr/multiaddr.h"

namespace netstack::mdns {

struct PeerAddress {
  PeerId peer;
  Multiaddr address;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// Single-threaded (the mDNS service's executor). Time is passed in, so tests drive it directly.
class PeerTable {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Change {
    Discovered,  // a pair not known before
    Refreshed,   // a known pair; its life was extended
    Expired,     // a known pair announced with time-to-live 0; it is gone
    Ignored,     // time-to-live 0 for an unknown pair, or the table is full
  };

  // `capacity` bounds the memory a flood of announcements can take.
  explicit PeerTable(size_t capacity = 1024) : capacity_(capacity) {}

  // Applies one announcement received at `now`. A refresh never shortens a pair's life.
  Change observe(const PeerAddress& pair, std::chrono::seconds ttl, Clock::time_point now);
  // Removes and returns the pairs whose life ended at or before `now`, oldest deadline first.
  std::vector<PeerAddress> expire(Clock::time_point now);
  // The earliest deadline, if any pair is known.
  std::optional<Clock::time_point> next_deadline() const;

  size_t size() const { return entries_.size(); }
  std::vector<PeerAddress> pairs() const;

 private:
  struct Entry {
    PeerAddress pair;
    Clock::time_point deadline;
  };
  size_t capacity_;
  std::vector<Entry> entries_;
};

}  // namespace netstack::mdns
