// An entry shows its connection's congestion gauge as it is at snapshot time, in bits per second, and
// only once the gauge was handed to it.
#include "p2p/src/peer_stats/link_rate.h"

#include <gtest/gtest.h>

#include <limits>

#include "netstack/identity/keypair.h"
#include "p2p/src/peer_stats/table.h"

namespace p2p::peer_stats {
namespace {

using std::chrono::microseconds;

netstack::PeerId new_peer() { return netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key()); }

netstack::Multiaddr address() { return *netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1"); }

TEST(LinkRateTest, ConvertsBytesToBitsAndSaturates) {
  struct Case {
    const char* name;
    uint64_t bytes_per_second;
    uint64_t bits_per_second;
  };
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  // The limit is tested on both sides: top / 8 still multiplies exactly, to top - 7, while one
  // more byte would wrap to 0 and must give top instead.
  const Case cases[] = {
      {"none yet", 0, 0},
      {"one megabit", 125'000, 1'000'000},
      {"largest exact", top / 8, (top / 8) * 8},
      {"beyond the top", top / 8 + 1, top},
      {"top", top, top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other four fields have distinct nonzero values, so a field left out or swapped with
    // another would show.
    const LinkRate rate = link_rate_from(netstack::CongestionSample{.delivery_rate_bytes_per_second = c.bytes_per_second,
                                                                    .congestion_window_bytes = 14'000,
                                                                    .bytes_in_flight = 1'200,
                                                                    .smoothed_rtt = microseconds(830),
                                                                    .window_full_sends = 3});
    EXPECT_EQ(rate.delivery_rate_bits_per_second, c.bits_per_second);
    EXPECT_EQ(rate.congestion_window_bytes, 14'000u);
    EXPECT_EQ(rate.bytes_in_flight, 1'200u);
    EXPECT_EQ(rate.smoothed_rtt, microseconds(830));
    EXPECT_EQ(rate.window_full_sends, 3u);
  }
}

TEST(LinkRateTest, AnEntryReadsItsGaugeAtEachSnapshotOnceShown) {
  auto table = std::make_shared<PeerStatsTable>();
  std::optional<ConnectionRecord> shown(table->open(new_peer(), 1, address()));
  std::optional<ConnectionRecord> unshown(table->open(new_peer(), 2, address()));  // never shown a gauge
  auto gauge = std::make_shared<netstack::CongestionGauge>();

  auto all = table->snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].link_rate);

  shown->show_congestion(gauge);
  gauge->publish({.delivery_rate_bytes_per_second = 250'000,
                  .congestion_window_bytes = 30'000,
                  .bytes_in_flight = 29'000,
                  .smoothed_rtt = microseconds(12'000)});
  gauge->count_window_full();
  all = table->snapshot();
  ASSERT_TRUE(all[0].link_rate);
  EXPECT_EQ(all[0].link_rate->delivery_rate_bits_per_second, 2'000'000u);
  EXPECT_EQ(all[0].link_rate->congestion_window_bytes, 30'000u);
  EXPECT_EQ(all[0].link_rate->bytes_in_flight, 29'000u);
  EXPECT_EQ(all[0].link_rate->smoothed_rtt, microseconds(12'000));
  EXPECT_EQ(all[0].link_rate->window_full_sends, 1u);
  EXPECT_FALSE(all[1].link_rate);

  // Later publications show without handing the gauge over again; the counter only grows.
  gauge->publish({.delivery_rate_bytes_per_second = 100, .window_full_sends = 0});
  gauge->count_window_full();
  all = table->snapshot();
  ASSERT_TRUE(all[0].link_rate);
  EXPECT_EQ(all[0].link_rate->delivery_rate_bits_per_second, 800u);
  EXPECT_EQ(all[0].link_rate->window_full_sends, 2u);
}

}  // namespace
}  // namespace p2p::peer_stats
