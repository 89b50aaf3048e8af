#pragma once
// The node's per-connection statistics: one entry per established connection, opened when its data
// link handler is made and removed when that handler goes, so it holds connected peers only.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "netstack/core/congestion_gauge.h"
#include "netstack/core/connection.h"
#include "p2p/peer_stats.h"
#include "p2p/src/peer_stats/link_traffic.h"

namespace p2p::peer_stats {

class PeerStatsTable;

// One connection's entry, held by whoever lives exactly as long as the connection (its data link
// handler); destroying it removes the entry. Move-only; the owner's thread.
class ConnectionRecord {
 public:
  ConnectionRecord(std::shared_ptr<PeerStatsTable> table, netstack::ConnectionId connection,
                   std::shared_ptr<LinkTraffic> traffic)
      : table_(std::move(table)), connection_(connection), traffic_(std::move(traffic)) {}
  ConnectionRecord(ConnectionRecord&&) noexcept = default;
  ConnectionRecord& operator=(ConnectionRecord&&) = delete;
  ~ConnectionRecord();

  // The counters the connection's data path adds to; shared with the table for reading.
  const std::shared_ptr<LinkTraffic>& traffic() const { return traffic_; }
  // From now on the entry shows what `congestion` reads (null: nothing).
  void show_congestion(std::shared_ptr<const netstack::CongestionGauge> congestion);

 private:
  std::shared_ptr<PeerStatsTable> table_;  // null once moved from
  netstack::ConnectionId connection_;
  std::shared_ptr<LinkTraffic> traffic_;
};

// The smoothed round-trip time after `sample`: the sample itself at first, then an average that
// moves an eighth of the way towards each new sample.
std::chrono::microseconds smoothed_rtt(std::optional<std::chrono::microseconds> previous,
                                       std::chrono::microseconds sample);

// Any thread; internally locked. The lock guards the entries only; the traffic counters and the
// congestion gauges are read without it. Owned through std::shared_ptr (open hands its records a share).
class PeerStatsTable : public std::enable_shared_from_this<PeerStatsTable> {
 public:
  // Opens the entry of a connection established now; the entry lives as long as the returned record.
  ConnectionRecord open(const netstack::PeerId& peer, netstack::ConnectionId connection,
                        const netstack::Multiaddr& remote_address);
  // Group authentication admitted `connection`. A closed connection is ignored.
  void set_admitted(netstack::ConnectionId connection);
  // A ping on `connection` came back after `rtt`. A closed connection is ignored.
  void record_rtt(netstack::ConnectionId connection, std::chrono::microseconds rtt);

  // Every open entry, in connection order.
  std::vector<PeerStats> snapshot() const;

 private:
  friend class ConnectionRecord;
  struct Entry {
    PeerStats fixed;  // all but the traffic counters, which are read from `traffic` at snapshot time
    std::shared_ptr<const LinkTraffic> traffic;
    std::shared_ptr<const netstack::CongestionGauge> congestion;  // read at snapshot time; may be null
  };
  void close(netstack::ConnectionId connection);
  void set_congestion(netstack::ConnectionId connection, std::shared_ptr<const netstack::CongestionGauge> congestion);

  mutable std::mutex lock_;
  std::map<netstack::ConnectionId, Entry> entries_;
};

}  // namespace p2p::peer_stats
