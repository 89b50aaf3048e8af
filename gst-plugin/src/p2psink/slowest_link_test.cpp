// The slowest link is taken among admitted connections with a rate sample, preferring those whose
// congestion window filled since the previous reading.
#include "gst-plugin/src/p2psink/slowest_link.h"

#include <gtest/gtest.h>

#include "netstack/identity/keypair.h"

namespace sorvane {
namespace {

// Short form of one connection's statistics. An absent rate leaves out the whole link rate, while
// 0 gives a link rate that has no sample yet; the two take different exits in observe.
struct Connection {
  netstack::ConnectionId id;
  bool admitted;
  std::optional<uint64_t> bits_per_second;  // absent: no link rate at all
  uint64_t window_full_sends = 0;
};

// Every entry carries the same peer id, made once, because observe tells links apart by connection
// id alone.
std::vector<p2p::PeerStats> stats_of(const std::vector<Connection>& connections) {
  static const auto peer = netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());
  std::vector<p2p::PeerStats> all;
  for (const auto& c : connections) {
    p2p::PeerStats stats{.peer_id = peer, .connection_id = c.id, .admitted = c.admitted};
    if (c.bits_per_second)
      stats.link_rate = p2p::LinkRate{.delivery_rate_bits_per_second = *c.bits_per_second,
                                      .window_full_sends = c.window_full_sends};
    all.push_back(std::move(stats));
  }
  return all;
}

// The readings of a case go in order to one SlowestLink, so each expectation depends on the counts
// of the reading before it.
TEST(SlowestLinkTest, PrefersTheSlowestBottleneck) {
  struct Reading {
    std::vector<Connection> connections;
    std::optional<LinkObservation> expected;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  // In the case where a limited link wins, the first reading only sets the baselines 1 and 1. In
  // the second, link 1 goes from 1 to 2 and is reported with 9000 although link 2 is slower. In
  // the third no count rises, so the plain minimum 4000 returns, not limited.
  const Case cases[] = {
      {"no connections", {{{}, std::nullopt}}},
      {"connections not admitted, without a link rate, or without a sample do not count",
       {{{{1, false, 1000}, {2, true, std::nullopt}, {3, true, 0}}, std::nullopt}}},
      {"a first sighting is not a bottleneck, whatever its count", {{{{1, true, 5000, 7}}, LinkObservation{5000, false}}}},
      {"the slowest of all while none is limited",
       {{{{1, true, 9000}, {2, true, 4000}, {3, true, 6000}}, LinkObservation{4000, false}}}},
      {"a limited link wins over a slower one that is not",
       {{{{1, true, 9000, 1}, {2, true, 4000, 1}}, LinkObservation{4000, false}},
        {{{1, true, 9000, 2}, {2, true, 4000, 1}}, LinkObservation{9000, true}},
        {{{1, true, 9000, 2}, {2, true, 4000, 1}}, LinkObservation{4000, false}}}},
      {"the slowest of several limited links",
       {{{{1, true, 9000}, {2, true, 7000}, {3, true, 1000}}, LinkObservation{1000, false}},
        {{{1, true, 9000, 3}, {2, true, 7000, 1}, {3, true, 1000}}, LinkObservation{7000, true}}}},
      {"a connection that left and came back starts from a new baseline",
       {{{{1, true, 9000, 1}}, LinkObservation{9000, false}},
        {{}, std::nullopt},
        {{{1, true, 9000, 4}}, LinkObservation{9000, false}}}},
      {"a limited link without a sample yet still updates its baseline",
       {{{{1, true, 0, 1}, {2, true, 8000}}, LinkObservation{8000, false}},
        {{{1, true, 0, 2}, {2, true, 8000}}, LinkObservation{8000, false}},
        {{{1, true, 3000, 2}, {2, true, 8000}}, LinkObservation{3000, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so connection id 1 of one case has no baseline from another.
    SlowestLink slowest;
    int reading_number = 0;
    for (const auto& reading : c.readings) {
      // Readings are numbered from 1 in a failure message.
      SCOPED_TRACE(++reading_number);
      const auto observed = slowest.observe(stats_of(reading.connections));
      // Stops the test on a mismatch, because the lines below dereference both values. When both
      // are absent there is nothing further to compare.
      ASSERT_EQ(observed.has_value(), reading.expected.has_value());
      if (!observed) continue;
      EXPECT_EQ(observed->delivery_rate_bits_per_second, reading.expected->delivery_rate_bits_per_second);
      EXPECT_EQ(observed->path_limited, reading.expected->path_limited);
    }
  }
}

}  // namespace
}  // namespace sorvane
