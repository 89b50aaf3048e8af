#pragma once
// The (peer id, address) pairs that mDNS responses announced, each kept per announcing host (the
// datagram's source address) with the time its announcement lapses. Anyone on the link can announce
// anything, so the table bounds what one host and all hosts together can make it hold, and lets a host
// withdraw only what it announced itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "netstack/identity/peer_id.h"
#include "netstack/mdns/link_scope.h"
#include "netstack/multiaddr/multiaddr.h"

namespace netstack::mdns {

// The longest life an announcement gets, whatever time-to-live it carries: rust-libp2p's default of six
// minutes, the longest among libp2p nodes. Live nodes answer our queries every query interval, so only
// departed or forged records ever reach it.
inline constexpr std::chrono::seconds MAX_RECORD_TTL{360};
// The pairs one host may have in the table. A host running a few nodes, each announcing a handful of
// addresses, stays far below; past it the host's own least recently announced pair makes room.
inline constexpr size_t MAX_PAIRS_PER_HOST = 64;
// The pairs of all hosts together (sixteen hosts at their quota). Past it the least recently announced
// pair of any host makes room, so a flood delays a real member at most until its next announcement.
inline constexpr size_t MAX_PAIRS = 1024;

struct PeerAddress {
  PeerId peer;
  Multiaddr address;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// A pair as a discovery or expiry event reports it; equal to another when the pairs are equal.
struct ReportedPair : PeerAddress {
  // Discovery only: the host that announced the pair announced an address of its own
  // (points_at_source), as a node announces itself; otherwise the record is a claim about a third host,
  // which any host can make up. Expiry reports leave it false.
  bool self_announced = false;
};

// Single-threaded (the mDNS service's executor). Time is passed in, so tests drive it directly.
class PeerTable {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Change {
    Discovered,  // a pair no host announced before
    Refreshed,   // a known pair announced again; the announcing host's life for it was extended
    Withdrawn,   // time-to-live 0 from a host that announced the pair; another host still announces it
    Expired,     // time-to-live 0 from the last host that announced the pair; it is gone
    Ignored,     // time-to-live 0 from a host that never announced the pair
  };
  struct Observation {
    Change change;
    // Pairs let go to make room, each no longer announced by any host.
    std::vector<PeerAddress> evicted;
  };

  explicit PeerTable(size_t capacity = MAX_PAIRS, size_t per_host = MAX_PAIRS_PER_HOST)
      : capacity_(capacity), per_host_(per_host) {}

  // Applies one announcement by `host` received at `now`. The time-to-live is clamped to
  // MAX_RECORD_TTL; a refresh never shortens a pair's life.
  Observation observe(const PeerAddress& pair, const Ip4Address& host, std::chrono::seconds ttl,
                      Clock::time_point now);
  // Removes the announcements that lapsed at or before `now`; returns the pairs no host announces any
  // more, earliest deadline first.
  std::vector<PeerAddress> expire(Clock::time_point now);
  // The earliest deadline, if any pair is known.
  std::optional<Clock::time_point> next_deadline() const;

  // Announcements held (one per pair and host).
  size_t size() const { return entries_.size(); }
  // The pairs known, each once.
  std::vector<PeerAddress> pairs() const;

 private:
  struct Entry {
    PeerAddress pair;
    Ip4Address host;
    Clock::time_point deadline;
    uint64_t announced;  // order of the latest announcement: smaller is older
  };
  bool announced_by_any(const PeerAddress& pair) const;
  // Removes the least recently announced entry among those `eligible` accepts; the pair, if that was
  // its last announcement.
  template <class Eligible>
  std::optional<PeerAddress> evict_oldest(Eligible eligible);

  size_t capacity_;
  size_t per_host_;
  uint64_t next_announcement_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace netstack::mdns
