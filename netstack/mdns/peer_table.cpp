/*
 * Keeps one entry per pair and host in a vector in insertion order, and answers each question by
 * scanning it. observe adds, refreshes or removes an entry, expire removes lapsed ones, and
 * next_deadline tells when that is next due. A pair is reported gone only if announced_by_any
 * finds no entry for it, so that check has to follow the erasure. Deadlines decide expiry, while
 * the announcement counter decides eviction.
 */
#include "netstack/mdns/peer_table.h"

#include <algorithm>

namespace netstack::mdns {

PeerTable::Observation PeerTable::observe(const PeerAddress& pair, const Ip4Address& host, std::chrono::seconds ttl,
                                          Clock::time_point now) {
  Observation result{Change::Ignored, {}};
  auto known = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.pair == pair && entry.host == host; });
  if (ttl.count() <= 0) {
    // RFC 6762 section 10.1 goodbye: it ends only the sending host's own announcement.
    if (known == entries_.end()) return result;
    entries_.erase(known);
    result.change = announced_by_any(pair) ? Change::Withdrawn : Change::Expired;
    return result;
  }
  const Clock::time_point deadline = now + std::min(ttl, MAX_RECORD_TTL);
  if (known != entries_.end()) {
    known->deadline = std::max(known->deadline, deadline);
    // The counter advances even when the deadline stays put, so a refresh with a short
    // time-to-live still protects the entry from eviction.
    known->announced = next_announcement_++;
    result.change = Change::Refreshed;
    return result;
  }
  const auto from_host = std::count_if(entries_.begin(), entries_.end(),
                                       [&](const Entry& entry) { return entry.host == host; });
  std::optional<PeerAddress> evicted;
  // The quota comes first: a host at its limit gives up its own entry even when the table is full,
  // and cannot push out another host's.
  if (static_cast<size_t>(from_host) >= per_host_) {
    evicted = evict_oldest([&](const Entry& entry) { return entry.host == host; });
  } else if (entries_.size() >= capacity_) {
    evicted = evict_oldest([](const Entry&) { return true; });
  }
  // Looked up before the push, because the new entry would itself make the pair look known.
  result.change = announced_by_any(pair) ? Change::Refreshed : Change::Discovered;
  entries_.push_back(Entry{pair, host, deadline, next_announcement_++});
  if (evicted && !announced_by_any(*evicted)) result.evicted.push_back(std::move(*evicted));
  return result;
}

template <class Eligible>
std::optional<PeerAddress> PeerTable::evict_oldest(Eligible eligible) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (eligible(*it) && (oldest == entries_.end() || it->announced < oldest->announced)) oldest = it;
  }
  if (oldest == entries_.end()) return std::nullopt;
  PeerAddress pair = std::move(oldest->pair);
  entries_.erase(oldest);
  return pair;
}

bool PeerTable::announced_by_any(const PeerAddress& pair) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.pair == pair; });
}

std::vector<PeerAddress> PeerTable::expire(Clock::time_point now) {
  std::vector<Entry> lapsed;
  auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.deadline > now; });
  std::move(keep, entries_.end(), std::back_inserter(lapsed));
  // Every lapsed entry leaves before the loop below asks announced_by_any; otherwise two hosts'
  // entries lapsing together would keep their pair alive for each other.
  entries_.erase(keep, entries_.end());
  std::stable_sort(lapsed.begin(), lapsed.end(),
                   [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
  std::vector<PeerAddress> gone;
  for (auto& entry : lapsed) {
    if (announced_by_any(entry.pair)) continue;
    // Entries of several hosts for one pair can lapse in the same call; the pair is reported once,
    // at its earliest deadline.
    if (std::find(gone.begin(), gone.end(), entry.pair) != gone.end()) continue;
    gone.push_back(std::move(entry.pair));
  }
  return gone;
}

std::optional<PeerTable::Clock::time_point> PeerTable::next_deadline() const {
  if (entries_.empty()) return std::nullopt;
  return std::min_element(entries_.begin(), entries_.end(),
                          [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; })
      ->deadline;
}

std::vector<PeerAddress> PeerTable::pairs() const {
  std::vector<PeerAddress> result;
  result.reserve(entries_.size());
  for (auto& entry : entries_) {
    if (std::find(result.begin(), result.end(), entry.pair) == result.end()) result.push_back(entry.pair);
  }
  return result;
}

}  // namespace netstack::mdns
