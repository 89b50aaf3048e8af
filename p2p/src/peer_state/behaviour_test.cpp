/*
 * Tests the peer state module by playing the swarm's part: the fixture establishes and closes
 * connections, the tests admit them directly, and the outcome is read from a subscriber and from
 * the captured log. The fixture remembers the endpoint of each connection id, so that a close
 * event can be rebuilt both to send it and to compare its logged text. Log lines are counted
 * exactly in several tests, so an extra line from the module makes them fail.
 */
#include "p2p/src/peer_state/behaviour.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/log/testing/log_capture.h"

namespace p2p::peer_state {
namespace {

using namespace std::chrono_literals;
using netstack::Multiaddr;
using netstack::PeerId;
using rt::log::Level;
namespace swarm = netstack::swarm;
using Kind = PeerNotification::Kind;

constexpr const char* TARGET = "p2p::peer_state::behaviour";

// A fresh key pair for each call gives peers that differ without fixed ids in the tests.
PeerId random_peer() { return PeerId::from_public_key(netstack::Keypair::generate().public_key()); }

// The parse result is dereferenced unchecked, so the text has to be a valid address.
Multiaddr address(std::string_view text) { return *Multiaddr::parse(text); }

// The local end is the same for all connections; the module takes its description from the remote
// address alone.
const Multiaddr LOCAL = address("/ip4/127.0.0.1/udp/4001/quic-v1");

// Drives the module as the swarm does: the handler first, then the notifications.
class PeerStateTest : public ::testing::Test {
 protected:
  // The capture is held by reference and outlives the fixture, so lines left by an earlier test
  // are dropped before this one starts counting.
  PeerStateTest() { log.clear(); }

  // Throws for an id that establish() has not seen, because the endpoint is looked up with at().
  swarm::ConnectionClosed close_event(const PeerId& peer, netstack::ConnectionId id) {
    return swarm::ConnectionClosed{peer, id, endpoints.at(id),
                                   netstack::CloseCause{netstack::CloseCause::Kind::RemoteClose, 0, "closed"}, 0};
  }

  // Each call leaves two trace lines, one from the handler request and one from the event. A
  // failed ASSERT_TRUE leaves only this helper, not the calling test.
  void establish(const PeerId& peer, netstack::ConnectionId id, const Multiaddr& remote,
                 netstack::Role role = netstack::Role::Listener) {
    const netstack::ConnectedPoint endpoint{role, LOCAL, remote};
    endpoints.insert_or_assign(id, endpoint);
    auto handler = behaviour.handle_established_connection(swarm::ConnectionInfo{peer, id, endpoint});
    ASSERT_TRUE(handler.has_value());
    EXPECT_TRUE((*handler)->inbound_protocols().empty());
    behaviour.on_swarm_event(swarm::ConnectionEstablished{peer, id, endpoint, 0});
  }

  void close(const PeerId& peer, netstack::ConnectionId id) { behaviour.on_swarm_event(close_event(peer, id)); }

  // Every notification published since the last call.
  std::vector<PeerNotification> received() {
    // Reads without waiting until nothing is left, so a second call in a row returns an empty
    // list.
    std::vector<PeerNotification> notifications;
    while (auto notification = subscriber.try_recv()) notifications.push_back(std::move(*notification));
    return notifications;
  }

  static PeerNotification notification(Kind kind, const PeerId& peer, netstack::ConnectionId id,
                                       std::string address, std::optional<std::string> ipv4) {
    return PeerNotification{kind, PeerConnection{peer, id, std::move(address), std::move(ipv4)}};
  }

  // The fields follow the message in the order in which the module passes them, peer first.
  std::string admission_error(const PeerId& peer, netstack::ConnectionId id) {
    return "Could not send connected notify. No entry found on established connections! peer_id=" + peer.to_base58() +
           " connection_id=" + std::to_string(id);
  }

  rt::log::testing::LogCapture& log = rt::log::testing::LogCapture::install("p2p=trace");
  PeerStateBehaviour behaviour;
  // Has to stay below the behaviour, since members are initialised in declaration order.
  // Subscribing here, before the test body runs, means that no notification of the test is missed.
  NotificationReceiver subscriber = behaviour.subscribe();
  std::map<netstack::ConnectionId, netstack::ConnectedPoint> endpoints;
  const PeerId peer = random_peer();
};

// Two connections of one peer give one Connected, described by the first admitted, and one
// Disconnected, described by the last closed. Their different addresses and roles show which
// connection each notification came from.
TEST_F(PeerStateTest, FirstAdmissionConnectsAndLastAdmittedCloseDisconnects) {
  establish(peer, 1, address("/ip4/192.168.1.20/udp/5000/quic-v1"), netstack::Role::Listener);
  establish(peer, 2, address("/ip4/192.168.1.21/udp/6000/quic-v1"), netstack::Role::Dialer);
  behaviour.on_authenticated(peer, 1);
  behaviour.on_authenticated(peer, 2);
  EXPECT_EQ(received(), std::vector<PeerNotification>{notification(Kind::Connected, peer, 1,
                                                                   "/ip4/192.168.1.20/udp/5000/quic-v1",
                                                                   "192.168.1.20")});
  // Connection 2 is still admitted, so this close is silent.
  close(peer, 1);
  EXPECT_TRUE(received().empty());
  close(peer, 2);
  EXPECT_EQ(received(), std::vector<PeerNotification>{notification(Kind::Disconnected, peer, 2,
                                                                   "/ip4/192.168.1.21/udp/6000/quic-v1",
                                                                   "192.168.1.21")});

  // The handler is requested before the establishment event is delivered, so its line comes first.
  EXPECT_EQ(log.lines(Level::Trace, TARGET)[0], "Behaviour inbound cid=1");
  const auto traces = log.lines(Level::Trace, TARGET);
  EXPECT_NE(std::find(traces.begin(), traces.end(), "Behaviour outbound cid=2"), traces.end());
  EXPECT_NE(std::find(traces.begin(), traces.end(),
                      "Swarm event: " + swarm::to_string(swarm::FromSwarm(close_event(peer, 2)))),
            traces.end());
  // The whole list is compared: each close logs one debug line, and nothing else in the test logs
  // at that level.
  EXPECT_EQ(log.lines(Level::Debug, TARGET),
            (std::vector<std::string>{"Closed connection=" + swarm::to_string(swarm::FromSwarm(close_event(peer, 1))),
                                      "Closed connection=" + swarm::to_string(swarm::FromSwarm(close_event(peer, 2)))}));
  EXPECT_TRUE(log.lines(Level::Error, TARGET).empty());
}

TEST_F(PeerStateTest, EveryNotificationIsTracedAndOnlyClosingsChangeAnything) {
  establish(peer, 1, address("/ip4/10.0.0.1/udp/5000/quic-v1"));
  // None of these is a ConnectionClosed, so they are traced and leave the records as they were.
  const swarm::FromSwarm others[] = {
      swarm::Dialing{peer, 2},
      swarm::NewListenAddr{1, LOCAL},
      swarm::OutgoingConnectionError{peer, 2, swarm::DialError{swarm::DialError::Kind::NoAddresses, {}}},
  };
  for (const auto& event : others) behaviour.on_swarm_event(event);
  behaviour.on_authenticated(peer, 1);
  // The admission still finds the record of connection 1, which shows that the events above did
  // not remove it.
  EXPECT_EQ(received().size(), 1u);

  const auto traces = log.lines(Level::Trace, TARGET);
  // The handler line, then one per notification: the establishment and the three others.
  ASSERT_EQ(traces.size(), 5u);
  // Index 0 is the handler line and index 1 the establishment, so the other events start at 2.
  for (size_t i = 0; i < std::size(others); ++i) EXPECT_EQ(traces[2 + i], "Swarm event: " + swarm::to_string(others[i]));
  EXPECT_TRUE(log.lines(Level::Debug, TARGET).empty());
}

TEST_F(PeerStateTest, ConnectionNeverAdmittedLeavesNoRecord) {
  establish(peer, 1, address("/ip4/10.0.0.1/udp/5000/quic-v1"));
  close(peer, 1);
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(log.lines(Level::Error, TARGET).empty());

  // The record is gone: admitting the closed connection finds nothing.
  behaviour.on_authenticated(peer, 1);
  EXPECT_TRUE(received().empty());
  // The first close logged no error, so the single line comes from this late admission.
  EXPECT_EQ(log.lines(Level::Error, TARGET), std::vector<std::string>{admission_error(peer, 1)});
}

TEST_F(PeerStateTest, AdmissionWithoutRecordLogsAndStillAdmitsThePeer) {
  // No connection 5 was established, so the lookup fails, yet the id still enters the admitted
  // set.
  behaviour.on_authenticated(peer, 5);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(log.lines(Level::Error, TARGET), std::vector<std::string>{admission_error(peer, 5)});

  // The peer counts as admitted: a later admission of a recorded connection publishes nothing.
  establish(peer, 6, address("/ip4/10.0.0.6/udp/5000/quic-v1"));
  behaviour.on_authenticated(peer, 6);
  EXPECT_TRUE(received().empty());
  // Closing it leaves connection 5 admitted, so the peer is not disconnected either.
  close(peer, 6);
  EXPECT_TRUE(received().empty());
  // The count stays at the one error from connection 5: with 5 still in the set, closing 6 never
  // looks up a description.
  EXPECT_EQ(log.lines(Level::Error, TARGET).size(), 1u);

  // Another peer is unaffected.
  const PeerId other = random_peer();
  establish(other, 7, address("/ip4/10.0.0.7/udp/5000/quic-v1"));
  behaviour.on_authenticated(other, 7);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(PeerStateTest, Ipv4IsTheFirstIpv4ComponentOfTheAddress) {
  struct Case {
    const char* name;
    Multiaddr remote;
    std::optional<std::string> ipv4;
  };
  const Case cases[] = {
      {"ipv4", address("/ip4/192.168.0.7/udp/4001/quic-v1"), "192.168.0.7"},
      {"ipv4 with peer id", address("/ip4/10.1.2.3/udp/9/quic-v1/p2p/" + peer.to_base58()), "10.1.2.3"},
      {"ipv6", address("/ip6/fe80::1/udp/4001/quic-v1"), std::nullopt},
      {"dns name", address("/dns4/camera.local/udp/4001/quic-v1"), std::nullopt},
      {"first of two, after another component",
       Multiaddr({netstack::Ip6{{}}, netstack::Ip4{{172, 16, 0, 1}}, netstack::Ip4{{8, 8, 8, 8}}}), "172.16.0.1"},
  };
  netstack::ConnectionId id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row makes each admission a first one; with a shared peer only the first
    // row would publish.
    const PeerId admitted = random_peer();
    establish(admitted, id, c.remote);
    behaviour.on_authenticated(admitted, id);
    EXPECT_EQ(received(), std::vector<PeerNotification>{notification(Kind::Connected, admitted, id,
                                                                     c.remote.to_string(), c.ipv4)});
    ++id;
  }
}

TEST_F(PeerStateTest, SubscriberOnAnotherThreadReadsConnectAndDisconnect) {
  std::vector<rt::broadcast::WaitOutcome<PeerNotification>> outcomes;
  // The receiving end is created in the capture list, on this thread and before the reader starts,
  // so both notifications reach it however late the reader runs.
  std::thread reader([&, end = behaviour.subscribe()]() mutable {
    // The deadline ends the wait if a notification never comes, so the test fails instead of
    // hanging.
    for (int i = 0; i < 2; ++i) outcomes.push_back(end.recv_until(std::chrono::steady_clock::now() + 20s));
  });
  establish(peer, 3, address("/ip4/10.0.0.3/udp/5000/quic-v1"));
  behaviour.on_authenticated(peer, 3);
  close(peer, 3);
  // The reader fills the vector without a lock, so it is joined before the results are read.
  reader.join();

  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_EQ(outcomes[0].kind, rt::broadcast::WaitKind::Item);
  ASSERT_EQ(outcomes[1].kind, rt::broadcast::WaitKind::Item);
  EXPECT_EQ(*outcomes[0].item, notification(Kind::Connected, peer, 3, "/ip4/10.0.0.3/udp/5000/quic-v1", "10.0.0.3"));
  EXPECT_EQ(*outcomes[1].item,
            notification(Kind::Disconnected, peer, 3, "/ip4/10.0.0.3/udp/5000/quic-v1", "10.0.0.3"));
}

TEST_F(PeerStateTest, MovedModuleKeepsItsRecordsAndSubscribers) {
  establish(peer, 1, address("/ip4/10.0.0.1/udp/5000/quic-v1"));
  // The record was made and the subscriber created before the move. One notification arriving from
  // the moved object shows that both went along with it.
  PeerStateBehaviour moved = std::move(behaviour);
  moved.on_authenticated(peer, 1);
  EXPECT_EQ(received().size(), 1u);
}

}  // namespace
}  // namespace p2p::peer_state
