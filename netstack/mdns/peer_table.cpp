#include "netstack/mdns/peer_table.h"

#include <algorithm>

namespace netstack::mdns {

PeerTable::Change PeerTable::observe(const PeerAddress& pair, std::chrono::seconds ttl, Clock::time_point now) {
  auto known = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.pair == pair; });
  if (ttl.count() <= 0) {
    if (known == entries_.end()) return Change::Ignored;
    entries_.erase(known);
    return Change::Expired;
  }
  Clock::time_point deadline = now + ttl;
  if (known != entries_.end()) {
    known->deadline = std::max(known->deadline, deadline);
    return Change::Refreshed;
  }
  if (entries_.size() >= capacity_) return Change::Ignored;
  entries_.push_back(Entry{pair, deadline});
  return Change::Discovered;
}

std::vector<PeerAddress> PeerTable::expire(Clock::time_point now) {
  std::vector<Entry> lapsed;
  auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.deadline > now; });
  std::move(keep, entries_.end(), std::back_inserter(lapsed));
  entries_.erase(keep, entries_.end());
  std::stable_sort(lapsed.begin(), lapsed.end(),
                   [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
  std::vector<PeerAddress> pairs;
  pairs.reserve(lapsed.size());
  for (auto& entry : lapsed) pairs.push_back(std::move(entry.pair));
  return pairs;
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
  for (auto& entry : entries_) result.push_back(entry.pair);
  return result;
}

}  // namespace netstack::mdns
