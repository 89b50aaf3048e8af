// The statistics table: entries live exactly as long as their records, late updates of a closed
// connection do not bring it back, and the smoothed round-trip time follows the 1/8 average.
#include "p2p/src/peer_stats/table.h"

#include <gtest/gtest.h>

#include "netstack/identity/keypair.h"

namespace p2p::peer_stats {
namespace {

using std::chrono::microseconds;

netstack::PeerId some_peer() { return netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key()); }

netstack::Multiaddr address(const char* text) { return *netstack::Multiaddr::parse(text); }

TEST(PeerStatsTableTest, AnEntryShowsItsConnectionAndCountersAndGoesWithItsRecord) {
  // Must be a shared_ptr, since each record takes a share of the table.
  auto table = std::make_shared<PeerStatsTable>();
  const auto peer = some_peer();
  // Taken before opening, so that together with the later clock reading it brackets
  // connected_since.
  const auto before = std::chrono::system_clock::now();
  // The ids 4 and 9 fix the snapshot order: all[0] is the first connection, all[1] the second.
  std::optional<ConnectionRecord> first(table->open(peer, 4, address("/ip4/127.0.0.1/udp/4001/quic-v1")));
  std::optional<ConnectionRecord> second(table->open(peer, 9, address("/ip4/10.0.0.2/udp/4002/quic-v1")));
  first->traffic()->count_received(1000);
  // Adds to the same counters as the call before: two frames, 1000 + 24 = 1024 bytes.
  first->traffic()->count_received(24);
  second->traffic()->count_sent(300);
  table->set_admitted(9);

  auto all = table->snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].peer_id, peer);
  EXPECT_EQ(all[0].connection_id, 4u);
  EXPECT_EQ(all[0].address, "/ip4/127.0.0.1/udp/4001/quic-v1");
  EXPECT_GE(all[0].connected_since, before);
  EXPECT_LE(all[0].connected_since, std::chrono::system_clock::now());
  EXPECT_FALSE(all[0].admitted);
  EXPECT_EQ(all[0].frames_received, 2u);
  EXPECT_EQ(all[0].bytes_received, 1024u);
  EXPECT_EQ(all[0].frames_sent, 0u);
  // No ping was recorded, so both round-trip times are empty rather than zero.
  EXPECT_FALSE(all[0].rtt_last);
  EXPECT_FALSE(all[0].rtt_smoothed);
  EXPECT_EQ(all[1].connection_id, 9u);
  EXPECT_TRUE(all[1].admitted);
  EXPECT_EQ(all[1].frames_sent, 1u);
  EXPECT_EQ(all[1].bytes_sent, 300u);
  EXPECT_EQ(all[1].frames_received, 0u);

  // A moved record still owns the entry; the moved-from one removes nothing.
  std::optional<ConnectionRecord> moved(std::move(*first));
  // The optional still holds the moved-from record, whose destructor runs here and finds a null
  // table.
  first.reset();
  EXPECT_EQ(table->snapshot().size(), 2u);
  moved.reset();
  all = table->snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].connection_id, 9u);

  // With the record gone, the two updates that follow find no entry and must not create one.
  second.reset();
  table->set_admitted(9);
  table->record_rtt(9, microseconds(500));
  EXPECT_TRUE(table->snapshot().empty());
}

TEST(PeerStatsTableTest, RoundTripTimesKeepTheLastSampleAndAnEighthWeightedAverage) {
  struct Case {
    const char* name;
    std::vector<microseconds> samples;
    microseconds last;
    microseconds smoothed;
  };
  // In the last case 1000 rises by 800 / 8 to 1100, then falls by 900 / 8, cut to 112, which
  // leaves 988. Cutting towards zero is why the expected value can be written with a positive
  // quotient.
  const std::vector<Case> cases = {
      {"first sample taken as is", {microseconds(800)}, microseconds(800), microseconds(800)},
      {"rise moves an eighth", {microseconds(800), microseconds(1600)}, microseconds(1600), microseconds(900)},
      {"fall moves an eighth", {microseconds(800), microseconds(0)}, microseconds(0), microseconds(700)},
      {"steady samples stay", {microseconds(250), microseconds(250), microseconds(250)}, microseconds(250),
       microseconds(250)},
      {"three steps", {microseconds(1000), microseconds(1800), microseconds(200)}, microseconds(200),
       microseconds(1100 - 900 / 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own table, so its first sample finds no earlier average.
    auto table = std::make_shared<PeerStatsTable>();
    // Held until the end of the case: a discarded record would close the entry at once, and the
    // samples would be ignored.
    auto record = table->open(some_peer(), 1, address("/ip4/127.0.0.1/udp/1/quic-v1"));
    for (auto sample : c.samples) table->record_rtt(1, sample);
    auto all = table->snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].rtt_last, c.last);
    EXPECT_EQ(all[0].rtt_smoothed, c.smoothed);
  }
}

}  // namespace
}  // namespace p2p::peer_stats
