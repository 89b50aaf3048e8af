// Dialling a peer with several addresses: they are dialled at once up to the configured limit, the
// first connection wins, and when all fail each address's failure is reported in address order.
#include <gtest/gtest.h>

#include "netstack/swarm/swarm.h"
#include "netstack/swarm/testing/probe.h"
#include "netstack/swarm/testing/swarm_fixture.h"

namespace netstack::swarm {
namespace {

using namespace std::chrono_literals;
using testing::ProbeBehaviour;

class DialTest : public testing::SwarmFixture<ProbeBehaviour> {
 protected:
  Node& add(SwarmConfig config = quick_config()) {
    return add_node(ProbeBehaviour("probe", "/test/probe/1", std::make_shared<std::vector<std::string>>()), config);
  }

  // A node whose handshakes wait until released.
  Node& add_stalled(SwarmConfig config = quick_config()) {
    Node& node = add(config);
    on_worker([t = node.transport] { t->stall_handshakes(true); });
    return node;
  }

  static SwarmConfig config_with(Duration setup_timeout, size_t concurrency = SwarmConfig{}.dial_concurrency) {
    SwarmConfig config = quick_config();
    config.connection_setup_timeout = setup_timeout;
    config.dial_concurrency = concurrency;
    return config;
  }

  // Lets the worker and then the node thread finish the work that is already under way.
  void settle() {
    for (int round = 0; round < 3; ++round) on_worker([] {});
    io.restart();
    io.poll();
  }
};

TEST_F(DialTest, AnAddressThatNeverAnswersDoesNotHoldUpTheNextOne) {
  // With one dial at a time the stalled address would hold the good one up for the hour.
  Node& a = add(config_with(1h));
  Node& stalled = add_stalled();
  Node& b = add();
  ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer, {stalled.address, b.address}}).has_value());
  ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(b.peer); }));
  auto established = events_of<ConnectionEstablished>(a);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established.front().endpoint.remote_address, b.address);
  EXPECT_TRUE(run_until([&] { return events_of<IncomingConnection>(stalled).size() == 1; }));
  EXPECT_TRUE(events_of<OutgoingConnectionError>(a).empty());
}

TEST_F(DialTest, WhenEveryAddressFailsEachFailureIsReportedInAddressOrder) {
  Node& a = add(config_with(500ms));
  Node& stalled = add_stalled();
  Node& other = add();
  Node& target = add();
  const Multiaddr unbound = *Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1");
  // The stalled address fails last (at the set-up timeout) but is listed first.
  auto dialed = a.swarm->dial(DialOpts{target.peer, {stalled.address, unbound, other.address}});
  ASSERT_TRUE(dialed.has_value());
  ASSERT_TRUE(run_until([&] { return !events_of<OutgoingConnectionError>(a).empty(); }));
  auto failure = events_of<OutgoingConnectionError>(a).front();
  EXPECT_EQ(failure.connection, *dialed);
  ASSERT_EQ(failure.error.kind, DialError::Kind::Transport);
  ASSERT_EQ(failure.error.failures.size(), 3u);
  EXPECT_EQ(failure.error.failures[0].address, stalled.address);
  EXPECT_EQ(failure.error.failures[0].kind, DialFailure::Kind::TimedOut);
  EXPECT_EQ(failure.error.failures[1].address, unbound);
  EXPECT_EQ(failure.error.failures[1].kind, DialFailure::Kind::Refused);
  EXPECT_EQ(failure.error.failures[2].address, other.address);
  EXPECT_EQ(failure.error.failures[2].kind, DialFailure::Kind::PeerIdMismatch);
  EXPECT_FALSE(a.swarm->is_connected(target.peer));
}

TEST_F(DialTest, AddressesBeyondTheLimitWaitForADialToEnd) {
  Node& a = add(config_with(1h, 2));
  Node& first = add_stalled();
  Node& second = add_stalled();
  Node& b = add();
  ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer, {first.address, second.address, b.address}}).has_value());
  ASSERT_TRUE(run_until([&] {
    return !events_of<IncomingConnection>(first).empty() && !events_of<IncomingConnection>(second).empty();
  }));
  settle();
  EXPECT_TRUE(events_of<IncomingConnection>(b).empty());
  EXPECT_FALSE(a.swarm->is_connected(b.peer));

  // The first handshake goes on and reaches the wrong peer; that frees a place for b's address.
  on_worker([t = first.transport] { t->stall_handshakes(false); });
  ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(b.peer); }));
  EXPECT_EQ(events_of<IncomingConnection>(b).size(), 1u);
  EXPECT_EQ(events_of<IncomingConnection>(second).size(), 1u);
  EXPECT_TRUE(events_of<OutgoingConnectionError>(a).empty());
}

TEST_F(DialTest, ConnectionsThatArriveAfterTheWinnerAreClosed) {
  Node& a = add(config_with(1h));
  Node& b = add_stalled(config_with(1h));
  ASSERT_TRUE(b.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).has_value());
  ASSERT_TRUE(run_until([&] { return b.swarm->listen_addresses().size() == 2; }));
  ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer, b.swarm->listen_addresses()}).has_value());
  ASSERT_TRUE(run_until([&] { return events_of<IncomingConnection>(b).size() == 2; }));

  // Both handshakes finish; the one that loses the race is closed again.
  on_worker([t = b.transport] { t->stall_handshakes(false); });
  ASSERT_TRUE(run_until([&] {
    return events_of<ConnectionEstablished>(b).size() == 2 && events_of<ConnectionClosed>(b).size() == 1;
  }));
  settle();
  EXPECT_EQ(events_of<ConnectionEstablished>(a).size(), 1u);
  EXPECT_TRUE(events_of<ConnectionClosed>(a).empty());
  EXPECT_EQ(a.swarm->connections_of(b.peer).size(), 1u);
  EXPECT_EQ(b.swarm->connections_of(a.peer).size(), 1u);
}

}  // namespace
}  // namespace netstack::swarm
