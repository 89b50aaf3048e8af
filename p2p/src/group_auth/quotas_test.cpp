/*
 * Checks which connection gives way, or whether the new one is refused, when one more connection
 * arrives at each quota. A table of cases fills a fresh ConnectionQuotas through add and admit,
 * then compares the decision for one extra connection with the expected evictions and refusal. A
 * second test checks that remove gives a place back even when every other connection of the peer
 * is admitted.
 */
#include "p2p/src/group_auth/quotas.h"

#include <gtest/gtest.h>

#include <functional>

#include "netstack/identity/keypair.h"

namespace p2p::group_auth {
namespace {

netstack::PeerId random_peer() { return netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key()); }

// The number picks both the last address byte and the port, so different numbers are different
// hosts. It must stay within 0 to 255 to parse; the largest used here is 69.
netstack::ConnectedPoint inbound_from(int host) {
  return {netstack::Role::Listener, *netstack::Multiaddr::parse("/ip4/10.0.0.1/udp/4001/quic-v1"),
          *netstack::Multiaddr::parse("/ip4/10.0.1." + std::to_string(host) + "/udp/" + std::to_string(5000 + host) +
                                      "/quic-v1")};
}
// Keeps the remote address of inbound_from and changes only the role, so a case using it differs
// from an inbound one in nothing but who dialed.
netstack::ConnectedPoint outbound_to(int host) {
  auto point = inbound_from(host);
  point.role = netstack::Role::Dialer;
  return point;
}

// Connections are added one after the other: `count` of them, peer and endpoint chosen by index; the
// first `admitted` are admitted as they come. Then one more arrives.
TEST(ConnectionQuotas, ANewConnectionOverAQuotaEvictsTheOldestUnadmittedOfItsScopeOrIsRefused) {
  const auto shared_peer = random_peer();
  struct Case {
    const char* name;
    size_t count;
    size_t admitted;
    std::function<netstack::PeerId(size_t)> peer;
    std::function<netstack::ConnectedPoint(size_t)> endpoint;
    std::vector<netstack::ConnectionId> evicted;  // ids are the indices + 1
    bool refused;
  };
  // Each case pairs a shared peer with separate hosts, or new peers with one host or separate
  // hosts, so that only the quota it names can be reached.
  auto same_peer = [&](size_t) { return shared_peer; };
  auto new_peer = [](size_t) { return random_peer(); };
  auto one_host = [](size_t) { return inbound_from(1); };
  auto own_host = [](size_t i) { return inbound_from(static_cast<int>(i)); };
  // In the last case 69 connections are added and the first 5 admitted, which leaves exactly 64
  // unadmitted. The next arrival therefore evicts id 6, the oldest one not admitted.
  const Case cases[] = {
      {"peer under its quota", MAX_CONNECTIONS_PER_PEER - 1, 0, same_peer, own_host, {}, false},
      {"peer at its quota", MAX_CONNECTIONS_PER_PEER, 0, same_peer, own_host, {1}, false},
      {"peer at its quota, oldest admitted", MAX_CONNECTIONS_PER_PEER, 2, same_peer, own_host, {3}, false},
      {"peer at its quota, all admitted", MAX_CONNECTIONS_PER_PEER, MAX_CONNECTIONS_PER_PEER, same_peer, own_host, {},
       true},
      {"host under its quota", MAX_INBOUND_CONNECTIONS_PER_HOST - 1, 0, new_peer, one_host, {}, false},
      {"host at its quota", MAX_INBOUND_CONNECTIONS_PER_HOST, 0, new_peer, one_host, {1}, false},
      {"host at its quota, all admitted", MAX_INBOUND_CONNECTIONS_PER_HOST, MAX_INBOUND_CONNECTIONS_PER_HOST,
       new_peer, one_host, {}, true},
      {"our own dials count for no host", MAX_INBOUND_CONNECTIONS_PER_HOST, 0, new_peer,
       [](size_t) { return outbound_to(1); }, {}, false},
      {"unadmitted total at its quota", MAX_UNADMITTED_CONNECTIONS, 0, new_peer, own_host, {1}, false},
      {"admitted connections leave room", MAX_UNADMITTED_CONNECTIONS + 5, 5, new_peer, own_host, {6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionQuotas quotas;
    for (size_t i = 0; i < c.count; ++i) {
      const netstack::ConnectionId id = i + 1;
      const auto earlier = quotas.add(id, c.peer(i), c.endpoint(i));
      // The filling phase must stay within the quotas; an eviction here would change the state the
      // case is meant to start from.
      ASSERT_TRUE(earlier.evicted.empty());
      ASSERT_FALSE(earlier.refused);
      if (i < c.admitted) quotas.admit(id);
    }
    const netstack::ConnectionId newest = c.count + 1;
    const auto decision = quotas.add(newest, c.peer(c.count), c.endpoint(c.count));
    std::vector<netstack::ConnectionId> evicted;
    for (const auto& e : decision.evicted) evicted.push_back(e.connection);
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_EQ(decision.refused.has_value(), c.refused);
    // A refused connection must leave no entry behind, while an accepted one must be held as soon
    // as add returns.
    EXPECT_EQ(quotas.holds(newest), !c.refused);
    for (auto evicted : c.evicted) EXPECT_FALSE(quotas.holds(evicted));
  }
}

TEST(ConnectionQuotas, AClosedConnectionFreesItsPlace) {
  ConnectionQuotas quotas;
  const auto peer = random_peer();
  for (netstack::ConnectionId id = 1; id <= MAX_CONNECTIONS_PER_PEER; ++id) {
    ASSERT_FALSE(quotas.add(id, peer, inbound_from(1)).refused);
    quotas.admit(id);
  }
  // All four places are admitted, so nothing can be evicted. The host quota of 16 is far off,
  // which leaves the peer quota as the only possible reason.
  EXPECT_TRUE(quotas.add(100, peer, inbound_from(1)).refused);
  // Three entries remain, as the refused id 100 was never stored, so id 101 fits without an
  // eviction.
  quotas.remove(2);
  const auto decision = quotas.add(101, peer, inbound_from(1));
  EXPECT_FALSE(decision.refused);
  EXPECT_TRUE(decision.evicted.empty());
}

}  // namespace
}  // namespace p2p::group_auth
