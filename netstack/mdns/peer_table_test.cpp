/*
 * Drives a PeerTable through announcements, refreshes, goodbyes, expiry and eviction, using
 * computed time points so that no test waits. The steps within a test depend on their order, since
 * each observe or expire can change what the next call sees, and each table row starts from a
 * fresh table. Outcomes are checked through the returned change and evicted pairs as well as
 * through pairs, size and next_deadline.
 */
#include "netstack/mdns/peer_table.h"

#include <gtest/gtest.h>

namespace netstack::mdns {
namespace {

using namespace std::chrono_literals;
using Change = PeerTable::Change;

// The seed fills the whole key, so the same seed and text rebuild an equal pair, and tests need
// not keep the first one. The address must parse, since the result is dereferenced at once.
PeerAddress pair(uint8_t seed, const std::string& address) {
  Ed25519PublicKey key{};
  key.fill(seed);
  return PeerAddress{PeerId::from_public_key(key), *Multiaddr::parse(address)};
}

// The n-th of many pairs one host may announce.
PeerAddress numbered(uint8_t seed, int n) { return pair(seed, "/ip4/10.0.0.9/udp/" + std::to_string(n + 1) + "/quic-v1"); }

const Ip4Address HOST_A{10, 0, 0, 1};
const Ip4Address HOST_B{10, 0, 0, 2};
const Ip4Address FLOODER{10, 0, 0, 66};
const auto T0 = PeerTable::Clock::time_point{} + 1000s;

TEST(PeerTable, DiscoversRefreshesAndExpires) {
  PeerTable table;
  auto a = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
  auto b = pair(2, "/ip4/10.0.0.2/udp/1/quic-v1");

  EXPECT_EQ(table.observe(a, HOST_A, 10s, T0).change, Change::Discovered);
  EXPECT_EQ(table.observe(b, HOST_B, 20s, T0).change, Change::Discovered);
  EXPECT_EQ(table.next_deadline(), T0 + 10s);
  // A refresh extends the life; a shorter time-to-live does not shorten it.
  EXPECT_EQ(table.observe(a, HOST_A, 30s, T0 + 5s).change, Change::Refreshed);
  EXPECT_EQ(table.observe(a, HOST_A, 1s, T0 + 6s).change, Change::Refreshed);
  // The first refresh moved the deadline of a to T0 + 35s, and the second, which would end at T0 +
  // 7s, left it there. The earliest deadline is therefore b's.
  EXPECT_EQ(table.next_deadline(), T0 + 20s);

  EXPECT_TRUE(table.expire(T0 + 19s).empty());
  // The deadline itself counts as lapsed: b is still held at 19s and gone at exactly 20s.
  EXPECT_EQ(table.expire(T0 + 20s), std::vector<PeerAddress>{b});
  EXPECT_EQ(table.pairs(), std::vector<PeerAddress>{a});
  EXPECT_EQ(table.expire(T0 + 100s), std::vector<PeerAddress>{a});
  EXPECT_FALSE(table.next_deadline());
}

TEST(PeerTable, APairAnnouncedByTwoHostsLastsAsLongAsEitherAnnouncement) {
  PeerTable table;
  auto a = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
  EXPECT_EQ(table.observe(a, HOST_A, 10s, T0).change, Change::Discovered);
  // The second host gets an entry of its own, yet the change is Refreshed because the pair was
  // already known.
  EXPECT_EQ(table.observe(a, HOST_B, 30s, T0).change, Change::Refreshed);
  EXPECT_EQ(table.pairs(), std::vector<PeerAddress>{a});
  // The entry of HOST_A lapses here and is removed, but HOST_B still announces the pair, so
  // nothing is reported.
  EXPECT_TRUE(table.expire(T0 + 10s).empty());
  EXPECT_EQ(table.expire(T0 + 30s), std::vector<PeerAddress>{a});
}

TEST(PeerTable, TimeToLiveIsClampedToTheBound) {
  struct Case {
    const char* name;
    std::chrono::seconds announced;
    std::chrono::seconds life;
  };
  const std::vector<Case> cases = {
      {"short", 10s, 10s},
      {"at the bound", MAX_RECORD_TTL, MAX_RECORD_TTL},
      {"just over the bound", MAX_RECORD_TTL + 1s, MAX_RECORD_TTL},
      {"largest the wire carries", std::chrono::seconds(UINT32_MAX), MAX_RECORD_TTL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable table;
    auto a = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
    ASSERT_EQ(table.observe(a, HOST_A, c.announced, T0).change, Change::Discovered);
    EXPECT_EQ(table.next_deadline(), T0 + c.life);
    // Refreshing with a larger time-to-live cannot pass the bound either.
    table.observe(a, HOST_A, std::chrono::seconds(UINT32_MAX), T0);
    // In the first row the deadline rises from 10s to 360s; in the others it is already at the
    // bound and stays there.
    EXPECT_EQ(table.next_deadline(), T0 + MAX_RECORD_TTL);
  }
}

TEST(PeerTable, GoodbyeEndsOnlyTheSendersOwnAnnouncement) {
  struct Case {
    const char* name;
    std::vector<Ip4Address> announcers;
    Ip4Address goodbye_from;
    Change change;
    bool still_known;
  };
  const std::vector<Case> cases = {
      {"from the announcer", {HOST_A}, HOST_A, Change::Expired, false},
      {"from a host that did not announce it", {HOST_A}, FLOODER, Change::Ignored, true},
      {"from one of two announcers", {HOST_A, HOST_B}, HOST_B, Change::Withdrawn, true},
      {"for a pair nobody announced", {}, HOST_A, Change::Ignored, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable table;
    auto a = pair(1, "/ip4/10.0.0.1/udp/1/quic-v1");
    for (const auto& host : c.announcers) table.observe(a, host, 120s, T0);
    // The result depends on which entries exist: without one for this sender the goodbye is
    // ignored. With two announcers, erasing HOST_B's entry leaves HOST_A's, hence Withdrawn and a
    // pair that is still listed.
    EXPECT_EQ(table.observe(a, c.goodbye_from, 0s, T0 + 1s).change, c.change);
    EXPECT_EQ(table.pairs().size(), c.still_known ? 1u : 0u);
  }
  // The same peer on another address is another pair; a goodbye for one leaves the other.
  PeerTable table;
  table.observe(pair(1, "/ip4/10.0.0.1/udp/1/quic-v1"), HOST_A, 120s, T0);
  table.observe(pair(1, "/ip4/10.0.0.9/udp/1/quic-v1"), HOST_A, 120s, T0);
  EXPECT_EQ(table.observe(pair(1, "/ip4/10.0.0.9/udp/1/quic-v1"), HOST_A, 0s, T0).change, Change::Expired);
  EXPECT_EQ(table.pairs(), std::vector<PeerAddress>{pair(1, "/ip4/10.0.0.1/udp/1/quic-v1")});
}

TEST(PeerTable, AHostAtItsQuotaReplacesItsOwnLeastRecentlyAnnouncedPair) {
  // With room for 100 entries and a quota of 3, only the quota can force an eviction in this test.
  PeerTable table(100, 3);
  auto real = pair(1, "/ip4/10.0.0.2/udp/1/quic-v1");
  ASSERT_EQ(table.observe(real, HOST_B, 120s, T0).change, Change::Discovered);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(table.observe(numbered(7, i), HOST_A, 120s, T0).change, Change::Discovered);
  // Re-announced, the first is no longer the least recent: the second makes room.
  ASSERT_EQ(table.observe(numbered(7, 0), HOST_A, 120s, T0 + 1s).change, Change::Refreshed);
  // The counter gave real 0 and the three numbered pairs 1, 2 and 3; the refresh then raised the
  // first of them to 4. That leaves the second, at 2, as the lowest of HOST_A.
  auto seen = table.observe(numbered(7, 3), HOST_A, 120s, T0 + 2s);
  EXPECT_EQ(seen.change, Change::Discovered);
  EXPECT_EQ(seen.evicted, std::vector<PeerAddress>{numbered(7, 1)});
  // The pair real has the lowest counter in the table but belongs to another host, so it stays. A
  // refreshed entry keeps its place in the vector, which is why numbered(7, 0) still comes before
  // the others.
  EXPECT_EQ(table.pairs(), (std::vector<PeerAddress>{real, numbered(7, 0), numbered(7, 2), numbered(7, 3)}));
}

TEST(PeerTable, AFloodNeverLocksOutAnotherHostsMember) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Ip4Address> flooders;  // each announces far more pairs than the quota
  };
  // Forged sources on the link: one host, or as many as it takes to fill the whole table.
  std::vector<Ip4Address> many;
  // Eight hosts with a quota of 4 could hold 32 entries, twice the capacity of 16 used below, so
  // the table fills in the second round, before any of them reaches its quota.
  for (uint8_t i = 0; i < 8; ++i) many.push_back(Ip4Address{10, 0, 1, i});
  const std::vector<Case> cases = {
      {"one flooding host", MAX_PAIRS, {FLOODER}},
      {"flooding hosts that fill the table", 16, many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable table(c.capacity, 4);
    auto real = pair(1, "/ip4/10.0.0.2/udp/1/quic-v1");
    ASSERT_EQ(table.observe(real, HOST_B, 120s, T0).change, Change::Discovered);
    size_t evicted = 0;
    bool real_evicted = false;
    auto when = T0;
    for (int round = 0; round < 50; ++round) {
      for (size_t f = 0; f < c.flooders.size(); ++f) {
        when += 1ms;
        // The round picks the port and the flooder's index picks the key, so no pair repeats and
        // each of these announcements is a discovery.
        auto seen = table.observe(numbered(static_cast<uint8_t>(10 + f), round), c.flooders[f], 120s, when);
        EXPECT_EQ(seen.change, Change::Discovered);
        evicted += seen.evicted.size();
        for (auto& gone : seen.evicted) real_evicted |= gone == real;
      }
      // The real member answers a query now and then, as live nodes do.
      if (round % 10 == 0) {
        when += 1ms;
        auto seen = table.observe(real, HOST_B, 120s, when);
        // Ten rounds of eight flooders bring 80 newer announcements, enough to push the member out
        // of a table of 16, so it may come back as a discovery. With a single flooder it is still
        // there and is refreshed.
        EXPECT_TRUE(seen.change == Change::Refreshed || seen.change == Change::Discovered);
      }
    }
    EXPECT_LE(table.size(), c.capacity);
    EXPECT_GT(evicted, 0u);
    if (c.flooders.size() == 1) {
      // Kept to its quota, one host never touches another's pairs.
      EXPECT_FALSE(real_evicted);
      // Four entries at the flooder's quota plus the one of the real member.
      EXPECT_EQ(table.size(), 5u);
    }
    // Whatever the flood pushed out, the member's next announcement puts it back.
    when += 1ms;
    // If the member is missing from a full table, this call evicts the least recently announced
    // entry to make room for it.
    table.observe(real, HOST_B, 120s, when);
    const auto known = table.pairs();
    EXPECT_NE(std::find(known.begin(), known.end(), real), known.end());
  }
}

}  // namespace
}  // namespace netstack::mdns
