/*
 * Keeps one entry per open connection and copies them all out on request. Opening an entry returns
 * a record that shares the traffic counters with the table, so the data path adds to them without
 * the table's lock. Updates look the entry up by connection id under that lock and do nothing when
 * it is gone. Destroying the record erases the entry.
 */
#include "p2p/src/peer_stats/table.h"

#include "p2p/src/peer_stats/link_rate.h"

namespace p2p::peer_stats {

ConnectionRecord::~ConnectionRecord() {
  // Closing takes the table's lock, so a record must not be destroyed by code that already holds
  // it.
  if (table_) table_->close(connection_);
}

void ConnectionRecord::show_congestion(std::shared_ptr<const netstack::CongestionGauge> congestion) {
  if (table_) table_->set_congestion(connection_, std::move(congestion));
}

std::chrono::microseconds smoothed_rtt(std::optional<std::chrono::microseconds> previous,
                                       std::chrono::microseconds sample) {
  if (!previous) return sample;
  // Signed integer arithmetic, cut towards zero: 800 then 1600 gives 900, and 800 then 0 gives
  // 700. A sample less than 8 microseconds away leaves the average unchanged.
  return *previous + (sample - *previous) / 8;
}

ConnectionRecord PeerStatsTable::open(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                      const netstack::Multiaddr& remote_address) {
  auto traffic = std::make_shared<LinkTraffic>();
  // Filled before locking, so the address is formatted without holding up other threads.
  PeerStats fixed{.peer_id = peer,
                  .connection_id = connection,
                  .address = remote_address.to_string(),
                  .connected_since = std::chrono::system_clock::now()};
  {
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(connection, Entry{std::move(fixed), traffic});
  }
  return ConnectionRecord(shared_from_this(), connection, std::move(traffic));
}

void PeerStatsTable::set_admitted(netstack::ConnectionId connection) {
  std::lock_guard guard(lock_);
  if (auto entry = entries_.find(connection); entry != entries_.end()) entry->second.fixed.admitted = true;
}

void PeerStatsTable::record_rtt(netstack::ConnectionId connection, std::chrono::microseconds rtt) {
  std::lock_guard guard(lock_);
  auto entry = entries_.find(connection);
  if (entry == entries_.end()) return;
  PeerStats& stats = entry->second.fixed;
  // The optional is still empty at the first sample, which makes the average start at that sample.
  stats.rtt_smoothed = smoothed_rtt(stats.rtt_smoothed, rtt);
  stats.rtt_last = rtt;
}

std::vector<PeerStats> PeerStatsTable::snapshot() const {
  std::lock_guard guard(lock_);
  std::vector<PeerStats> all;
  all.reserve(entries_.size());
  for (const auto& [connection, entry] : entries_) {
    // Works on a copy, so the counters and link rate filled in below never reach the stored entry.
    PeerStats stats = entry.fixed;
    const LinkTraffic& traffic = *entry.traffic;
    stats.frames_received = traffic.frames_received.load(std::memory_order_relaxed);
    stats.bytes_received = traffic.bytes_received.load(std::memory_order_relaxed);
    stats.frames_sent = traffic.frames_sent.load(std::memory_order_relaxed);
    stats.bytes_sent = traffic.bytes_sent.load(std::memory_order_relaxed);
    stats.frames_dropped = traffic.frames_dropped.load(std::memory_order_relaxed);
    if (entry.congestion) stats.link_rate = link_rate_from(entry.congestion->read());
    all.push_back(std::move(stats));
  }
  return all;
}

void PeerStatsTable::close(netstack::ConnectionId connection) {
  std::lock_guard guard(lock_);
  entries_.erase(connection);
}

void PeerStatsTable::set_congestion(netstack::ConnectionId connection,
                                    std::shared_ptr<const netstack::CongestionGauge> congestion) {
  std::lock_guard guard(lock_);
  if (auto entry = entries_.find(connection); entry != entries_.end()) entry->second.congestion = std::move(congestion);
}

}  // namespace p2p::peer_stats
