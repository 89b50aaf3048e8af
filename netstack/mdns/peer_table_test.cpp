#include "netstack/mdns/peer_table.h"

#include <gtest/gtest.h>

namespace netstack::mdns {
namespace {

using namespace std::chrono_literals;

PeerAddress pair(uint8_t seed, const std::string& address) {
  Ed25519PublicKey key{};
  key.fill(seed);
  return PeerAddress{PeerId::from_public_key(key), *Multiaddr::parse(address)};
}

TEST(PeerTable, DiscoversRefreshesAndExpires) {
  PeerTable table;
  auto t0 = PeerTable::Clock::time_point{} + 1000s;
  auto a = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
  auto b = pair(2, "/ip4/10.0.0.2/udp/1/quic-v1");

  EXPECT_EQ(table.observe(a, 10s, t0), PeerTable::Change::Discovered);
  EXPECT_EQ(table.observe(b, 20s, t0), PeerTable::Change::Discovered);
  EXPECT_EQ(table.next_deadline(), t0 + 10s);
  // A refresh extends the life; a shorter time-to-live does not shorten it.
  EXPECT_EQ(table.observe(a, 30s, t0 + 5s), PeerTable::Change::Refreshed);
  EXPECT_EQ(table.observe(a, 1s, t0 + 6s), PeerTable::Change::Refreshed);
  EXPECT_EQ(table.next_deadline(), t0 + 20s);

  EXPECT_TRUE(table.expire(t0 + 19s).empty());
  EXPECT_EQ(table.expire(t0 + 20s), std::vector<PeerAddress>{b});
  EXPECT_EQ(table.pairs(), std::vector<PeerAddress>{a});
  EXPECT_EQ(table.expire(t0 + 100s), std::vector<PeerAddress>{a});
  EXPECT_FALSE(table.next_deadline());
}

TEST(PeerTable, ZeroTimeToLiveExpiresAKnownPairAtOnce) {
  PeerTable table;
  auto t0 = PeerTable::Clock::time_point{} + 1000s;
  auto a = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
  EXPECT_EQ(table.observe(a, 0s, t0), PeerTable::Change::Ignored);
  EXPECT_EQ(table.observe(a, 120s, t0), PeerTable::Change::Discovered);
  EXPECT_EQ(table.observe(a, 0s, t0), PeerTable::Change::Expired);
  EXPECT_EQ(table.size(), 0u);
  // The same peer on another address is another pair.
  EXPECT_EQ(table.observe(a, 120s, t0), PeerTable::Change::Discovered);
  EXPECT_EQ(table.observe(pair(1, "/ip4/10.0.0.9/udp/1/quic-v1"), 120s, t0), PeerTable::Change::Discovered);
}

TEST(PeerTable, ExpiresOldestFirstAndStopsAtCapacity) {
  PeerTable table(2);
  auto t0 = PeerTable::Clock::time_point{} + 1000s;
  auto late = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
  auto early = pair(2, "/ip4/10.0.0.2/udp/1/quic-v1");
  EXPECT_EQ(table.observe(late, 50s, t0), PeerTable::Change::Discovered);
  EXPECT_EQ(table.observe(early, 40s, t0), PeerTable::Change::Discovered);
  EXPECT_EQ(table.observe(pair(3, "/ip4/10.0.0.3/udp/1/quic-v1"), 10s, t0), PeerTable::Change::Ignored);
  EXPECT_EQ(table.observe(late, 60s, t0), PeerTable::Change::Refreshed);
  EXPECT_EQ(table.expire(t0 + 60s), (std::vector<PeerAddress>{early, late}));
}

}  // namespace
}  // namespace netstack::mdns
