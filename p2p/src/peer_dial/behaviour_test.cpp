#include "p2p/src/peer_dial/behaviour.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "netstack/identity/test_hex.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/testing/probe.h"
#include "netstack/swarm/testing/swarm_fixture.h"
#include "runtime/log/testing/log_capture.h"

namespace p2p::peer_dial {
namespace {

using namespace std::chrono_literals;
using netstack::Multiaddr;
using netstack::PeerId;
using netstack::mdns::ReportedPair;
using rt::log::Level;
namespace swarm = netstack::swarm;

constexpr const char* TARGET = "p2p::peer_dial::behaviour";

PeerId peer_from_hex(const char* multihash) { return *PeerId::from_bytes(netstack::test::from_hex(multihash)); }

PeerId random_peer() { return PeerId::from_public_key(netstack::Keypair::generate().public_key()); }

// Three Ed25519 peer ids in ascending order.
std::vector<PeerId> ordered_peers() {
  std::vector<PeerId> peers{random_peer(), random_peer(), random_peer()};
  std::sort(peers.begin(), peers.end());
  return peers;
}

Multiaddr address(int host) { return *Multiaddr::parse("/ip4/10.0.0." + std::to_string(host) + "/udp/4001/quic-v1"); }

swarm::ConnectionClosed closed(const PeerId& peer) {
  return swarm::ConnectionClosed{peer, 1, netstack::ConnectedPoint{netstack::Role::Dialer, address(99), address(1)},
                                 netstack::CloseCause{netstack::CloseCause::Kind::RemoteClose, 0, "closed"}, 0};
}

// A module on a clock that only moves when the test moves it.
class PeerDialTest : public ::testing::Test {
 protected:
  PeerDialTest() { log.clear(); }

  PeerDialBehaviour make(const PeerId& local, std::vector<PeerId> excluded = {}) {
    return PeerDialBehaviour(local, std::move(excluded), [this] { return now; });
  }

  // Work steps until one hands out nothing.
  static std::vector<swarm::DialOpts> drain(PeerDialBehaviour& behaviour) {
    std::vector<swarm::DialOpts> dials;
    while (auto action = behaviour.poll()) dials.push_back(std::get<swarm::DialPeer>(*action).opts);
    return dials;
  }

  static std::vector<PeerId> peers_of(const std::vector<swarm::DialOpts>& dials) {
    std::vector<PeerId> peers;
    for (const auto& dial : dials) peers.push_back(*dial.peer);
    return peers;
  }

  rt::log::testing::LogCapture& log = rt::log::testing::LogCapture::install("p2p=trace");
  Clock::time_point now = Clock::time_point() + 1h;
};

TEST_F(PeerDialTest, OnlyTheSmallerPeerIdDials) {
  // The order: multihash code first, then digest length, then digest bytes.
  struct Case {
    const char* name;
    PeerId smaller;
    PeerId larger;
  };
  const Case cases[] = {
      {"digest bytes decide", peer_from_hex("00020101"), peer_from_hex("00020102")},
      {"digest length decides before bytes", peer_from_hex("0002ffff"), peer_from_hex("0003000000")},
      {"code decides before length", peer_from_hex("0024080112203d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
       *PeerId::from_base58("QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = make(c.smaller);
    auto listener = make(c.larger);
    dialer.on_discovered({{c.larger, address(1)}});
    listener.on_discovered({{c.smaller, address(2)}});
    EXPECT_EQ(peers_of(drain(dialer)), std::vector<PeerId>{c.larger});
    // The larger side stays silent through every kind of rebuild.
    listener.on_swarm_event(closed(c.smaller));
    now += 6s;
    EXPECT_TRUE(drain(listener).empty());
  }
}

TEST_F(PeerDialTest, NeverDialsItself) {
  const PeerId local = random_peer();
  auto behaviour = make(local);
  behaviour.on_discovered({{local, address(1)}});
  EXPECT_TRUE(drain(behaviour).empty());
}

TEST_F(PeerDialTest, OneRequestCarriesEveryAddressOfAnEvent) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  behaviour.on_discovered({{peers[1], address(1)}, {peers[1], address(2)}, {peers[1], address(1)}});

  const auto dials = drain(behaviour);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].peer, peers[1]);
  EXPECT_EQ(dials[0].addresses, (std::vector<Multiaddr>{address(1), address(2)}));
  EXPECT_EQ(dials[0].condition, swarm::PeerCondition::DisconnectedAndNotDialing);

  const std::string peer = "peer=" + peers[1].to_base58();
  EXPECT_EQ(log.lines(Level::Debug, TARGET),
            (std::vector<std::string>{"mDNS discovery " + peer + " addr=/ip4/10.0.0.1/udp/4001/quic-v1",
                                      "mDNS discovery " + peer + " addr=/ip4/10.0.0.2/udp/4001/quic-v1",
                                      "mDNS discovery " + peer + " addr=/ip4/10.0.0.1/udp/4001/quic-v1"}));
}

TEST_F(PeerDialTest, ExcludedPeerIsNeverDialledAndLoggedAtEveryRebuild) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0], {peers[2]});
  behaviour.on_discovered({{peers[1], address(1)}, {peers[2], address(2)}});  // rebuild 1
  EXPECT_EQ(peers_of(drain(behaviour)), std::vector<PeerId>{peers[1]});
  behaviour.on_swarm_event(closed(peers[1]));  // rebuild 2
  EXPECT_EQ(peers_of(drain(behaviour)), std::vector<PeerId>{peers[1]});
  now += 6s;
  EXPECT_EQ(peers_of(drain(behaviour)), std::vector<PeerId>{});  // rebuild 3, this step hands out nothing
  EXPECT_EQ(peers_of(drain(behaviour)), std::vector<PeerId>{peers[1]});

  const std::string line = "excluded from redialing peer=" + peers[2].to_base58();
  EXPECT_EQ(log.lines(Level::Trace, TARGET), (std::vector<std::string>{line, line, line}));
}

TEST_F(PeerDialTest, ExpiryOfTheLastAddressEndsRedialing) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  behaviour.on_discovered({{peers[1], address(1)}, {peers[1], address(2)}});

  behaviour.on_expired({{peers[1], address(1)}});
  EXPECT_TRUE(log.lines(Level::Info, TARGET).empty());
  behaviour.on_expired({{peers[1], address(2)}});
  EXPECT_EQ(log.lines(Level::Info, TARGET),
            std::vector<std::string>{"all addresses expired, no more redials peer=" + peers[1].to_base58()});
  const std::string peer = "peer=" + peers[1].to_base58();
  const auto debug = log.lines(Level::Debug, TARGET);
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[2], "mDNS expiry " + peer + " addr=/ip4/10.0.0.1/udp/4001/quic-v1");
  EXPECT_EQ(debug[3], "mDNS expiry " + peer + " addr=/ip4/10.0.0.2/udp/4001/quic-v1");

  // The request of the discovery was queued before the expiry and still goes out, once.
  const auto queued = drain(behaviour);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].addresses, (std::vector<Multiaddr>{address(1), address(2)}));
  behaviour.on_swarm_event(closed(peers[1]));
  EXPECT_TRUE(drain(behaviour).empty());
  now += 6s;
  EXPECT_TRUE(drain(behaviour).empty());
  EXPECT_TRUE(drain(behaviour).empty());
}

TEST_F(PeerDialTest, ExpiryOfAnythingUnknownOnlyLogs) {
  const auto peers = ordered_peers();
  struct Case {
    const char* name;
    ReportedPair expired;
  };
  const Case cases[] = {
      {"unknown peer", {peers[2], address(1)}},
      {"unknown address of a known peer", {peers[1], address(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t case_start = log.mark();
    auto behaviour = make(peers[0]);
    behaviour.on_discovered({{peers[1], address(1)}});
    drain(behaviour);

    behaviour.on_expired({c.expired});
    EXPECT_EQ(log.lines(Level::Debug, TARGET).back(),
              "mDNS expiry peer=" + c.expired.peer.to_base58() + " addr=" + c.expired.address.to_string());
    EXPECT_EQ(log.count(TARGET, case_start), 2u);  // the discovery line and the expiry line
    EXPECT_TRUE(drain(behaviour).empty());   // an expiry rebuilds nothing
    // The known address is untouched.
    behaviour.on_swarm_event(closed(peers[1]));
    const auto dials = drain(behaviour);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].addresses, std::vector<Multiaddr>{address(1)});
  }
}

TEST_F(PeerDialTest, TimedRebuildOnlyAfterMoreThanTheIntervalAndOnlyWhenAskedForWork) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  now += 4s;
  behaviour.on_discovered({{peers[1], address(1)}});  // a discovery rebuild does not restart the interval
  EXPECT_EQ(drain(behaviour).size(), 1u);

  now += 1s;  // exactly the interval since construction: not yet
  EXPECT_FALSE(behaviour.poll());
  EXPECT_FALSE(behaviour.poll());

  now += 1ns;
  EXPECT_FALSE(behaviour.poll());  // the rebuild step itself hands out nothing
  auto action = behaviour.poll();
  ASSERT_TRUE(action);
  EXPECT_EQ(std::get<swarm::DialPeer>(*action).opts.peer, peers[1]);
  EXPECT_FALSE(behaviour.poll());

  // The interval restarts at the timed rebuild.
  now += 5s;
  EXPECT_TRUE(drain(behaviour).empty());
  now += 1ms;
  EXPECT_EQ(drain(behaviour).size(), 0u);
  EXPECT_EQ(drain(behaviour).size(), 1u);
}

TEST_F(PeerDialTest, RebuildReplacesPendingRequests) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  behaviour.on_discovered({{peers[1], address(1)}, {peers[2], address(2)}});
  behaviour.on_discovered({{peers[1], address(3)}});
  auto first = behaviour.poll();
  ASSERT_TRUE(first);
  behaviour.on_swarm_event(closed(peers[2]));  // rebuild while one request is still pending

  auto dials = drain(behaviour);
  std::vector<PeerId> dialled = peers_of(dials);
  std::sort(dialled.begin(), dialled.end());
  EXPECT_EQ(dialled, (std::vector<PeerId>{peers[1], peers[2]}));
  for (const auto& dial : dials) {
    if (dial.peer == peers[1]) {
      EXPECT_EQ(dial.addresses, (std::vector<Multiaddr>{address(1), address(3)}));
    }
  }
}

Multiaddr with_peer(const Multiaddr& address, const PeerId& peer) {
  return *Multiaddr::parse(address.to_string() + "/p2p/" + peer.to_base58());
}

TEST_F(PeerDialTest, ConfiguredAddressesAreDialledWhateverTheOrderAndOutliveExpiry) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[2], {peers[0]});
  EXPECT_FALSE(behaviour.add_configured_address(address(1)));
  ASSERT_TRUE(behaviour.add_configured_address(with_peer(address(1), peers[1])));
  ASSERT_TRUE(behaviour.add_configured_address(with_peer(address(1), peers[1])));
  ASSERT_TRUE(behaviour.add_configured_address(with_peer(address(2), peers[0])));

  // Queued at once although the larger local id would leave a discovered peer to dial; the excluded
  // peer stays excluded.
  auto dials = drain(behaviour);
  ASSERT_EQ(peers_of(dials), std::vector<PeerId>{peers[1]});
  EXPECT_EQ(dials[0].addresses, std::vector<Multiaddr>{with_peer(address(1), peers[1])});
  EXPECT_EQ(dials[0].condition, swarm::PeerCondition::DisconnectedAndNotDialing);

  // Discovered addresses join the configured ones; their expiry leaves the configured ones dialled.
  behaviour.on_discovered({{peers[1], address(3)}});
  dials = drain(behaviour);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].addresses, (std::vector<Multiaddr>{with_peer(address(1), peers[1]), address(3)}));
  behaviour.on_expired({{peers[1], address(3)}});
  behaviour.on_swarm_event(closed(peers[1]));
  dials = drain(behaviour);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].addresses, std::vector<Multiaddr>{with_peer(address(1), peers[1])});

  now += PeerDialBehaviour::redial_interval + 1ms;
  EXPECT_FALSE(behaviour.poll());
  EXPECT_EQ(peers_of(drain(behaviour)), std::vector<PeerId>{peers[1]});
}

TEST_F(PeerDialTest, AfterStopDialingNothingIsDialledAgain) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  ASSERT_TRUE(behaviour.add_configured_address(with_peer(address(2), peers[2])));
  behaviour.on_discovered({{peers[1], address(1)}});
  behaviour.stop_dialing();
  EXPECT_TRUE(drain(behaviour).empty()) << "queued requests are dropped";
  behaviour.on_swarm_event(closed(peers[1]));
  behaviour.on_discovered({{peers[1], address(3)}});
  now += PeerDialBehaviour::redial_interval + 1ms;
  EXPECT_TRUE(drain(behaviour).empty());
  EXPECT_TRUE(drain(behaviour).empty());
}

swarm::OutgoingConnectionError dial_failure(const PeerId& peer, netstack::ConnectionId id, const Multiaddr& at) {
  return swarm::OutgoingConnectionError{
      peer, id,
      swarm::DialError{swarm::DialError::Kind::Transport,
                       {netstack::DialFailure{at, netstack::DialFailure::Kind::TimedOut, std::nullopt}}}};
}

swarm::ConnectionEstablished dialed(const PeerId& peer, netstack::ConnectionId id, const Multiaddr& at) {
  return swarm::ConnectionEstablished{peer, id, netstack::ConnectedPoint{netstack::Role::Dialer, address(99), at}, 0};
}

// Hands out dials until a work step hands out none, announcing each back as the swarm does for every
// dial it starts; returns each dial's peer and connection.
std::vector<std::pair<PeerId, netstack::ConnectionId>> start_dials(PeerDialBehaviour& behaviour,
                                                                   netstack::ConnectionId& next_id) {
  std::vector<std::pair<PeerId, netstack::ConnectionId>> started;
  while (auto action = behaviour.poll()) {
    const PeerId peer = *std::get<swarm::DialPeer>(*action).opts.peer;
    started.emplace_back(peer, next_id);
    behaviour.on_swarm_event(swarm::Dialing{peer, next_id++});
  }
  return started;
}

TEST_F(PeerDialTest, OnlySoManyDialsAreUnderWayAtOnce) {
  struct Case {
    const char* name;
    bool self_announced;  // how all 40 peers were reported
    size_t in_flight;     // dials under way at most
  };
  const Case cases[] = {
      {"peers that announced themselves", true, PeerDialBehaviour::max_dials_in_flight},
      {"peers that another host announced", false, PeerDialBehaviour::max_third_party_dials_in_flight},
  };
  const PeerId local = peer_from_hex("00020000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto behaviour = make(local);
    PeerAddresses forged;
    for (int i = 1; i <= 40; ++i) forged.push_back({{random_peer(), address(i)}, c.self_announced});
    behaviour.on_discovered(forged);

    netstack::ConnectionId next_id = 1;
    auto under_way = start_dials(behaviour, next_id);
    EXPECT_EQ(under_way.size(), c.in_flight);

    // A failure and a success each free one place; a dial refused before it started frees none.
    behaviour.on_swarm_event(dial_failure(under_way[0].first, under_way[0].second, address(50)));
    behaviour.on_swarm_event(dialed(under_way[1].first, under_way[1].second, address(51)));
    behaviour.on_swarm_event(swarm::OutgoingConnectionError{
        random_peer(), 999, swarm::DialError{swarm::DialError::Kind::ConditionFalse, {}}});
    EXPECT_EQ(start_dials(behaviour, next_id).size(), 2u);
  }
}

// A flood of records that hosts announced for other hosts, each at an address where nothing answers so
// that its dial stays under way, and one member that announced itself with a larger id than any of
// them: the member's dial goes out at once, whenever and however it was reported.
TEST_F(PeerDialTest, AMemberThatAnnouncedItselfIsDialledDespiteAFloodOfClaims) {
  struct Case {
    const char* name;
    bool flood_dialled_first;  // the flood's dials took their places before the member was reported
    bool claimed_first;        // another host announced the member's address before the member did
  };
  const Case cases[] = {
      {"member reported after the flood's dials started", true, false},
      {"member reported in the same event as the flood", false, false},
      {"member claimed by another host, then announced by itself", true, true},
  };
  const PeerId local = peer_from_hex("00020000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto behaviour = make(local);
    PeerAddresses flood;
    std::vector<PeerId> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(random_peer());
    std::sort(ids.begin(), ids.end());
    const PeerId member = ids.back();
    ids.pop_back();
    for (size_t i = 0; i < ids.size(); ++i) flood.push_back({{ids[i], address(20 + static_cast<int>(i % 60))}, false});
    const ReportedPair claimed{{member, address(7)}, false};
    const ReportedPair announced{{member, address(7)}, true};

    netstack::ConnectionId next_id = 1;
    std::vector<std::pair<PeerId, netstack::ConnectionId>> started;
    if (c.flood_dialled_first) {
      if (c.claimed_first) flood.push_back(claimed);
      behaviour.on_discovered(flood);
      started = start_dials(behaviour, next_id);
      behaviour.on_discovered({announced});
    } else {
      flood.push_back(announced);
      behaviour.on_discovered(flood);
    }
    const auto later = start_dials(behaviour, next_id);
    started.insert(started.end(), later.begin(), later.end());
    EXPECT_NE(std::find_if(started.begin(), started.end(), [&](const auto& dial) { return dial.first == member; }),
              started.end());
    EXPECT_LE(started.size(), PeerDialBehaviour::max_dials_in_flight);
  }
}

TEST_F(PeerDialTest, APeerIsDialledAtTheAddressesItAnnouncedFirst) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  behaviour.on_discovered({{{peers[1], address(1)}, false}, {{peers[1], address(2)}, true},
                           {{peers[1], address(3)}, false}, {{peers[1], address(4)}, true}});
  const auto dials = drain(behaviour);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].addresses, (std::vector<Multiaddr>{address(2), address(4), address(1), address(3)}));
}

// Peers that left without a goodbye are redialled, each dial failing only at its timeout; they must not
// keep a newly announced peer waiting, and the new peers still get only the places that are left.
TEST_F(PeerDialTest, RedialsOfGonePeersLeaveRoomForNewlyAnnouncedPeers) {
  const PeerId local = peer_from_hex("00020000");
  auto behaviour = make(local);
  netstack::ConnectionId next_id = 1;
  std::vector<std::pair<PeerId, netstack::ConnectionId>> under_way;
  auto start_all = [&] {
    size_t started = 0;
    while (auto action = behaviour.poll()) {
      const PeerId peer = *std::get<swarm::DialPeer>(*action).opts.peer;
      under_way.emplace_back(peer, next_id);
      behaviour.on_swarm_event(swarm::Dialing{peer, next_id++});
      ++started;
    }
    return started;
  };
  PeerAddresses gone;
  for (size_t i = 1; i <= PeerDialBehaviour::max_dials_in_flight; ++i)
    gone.push_back({{random_peer(), address(static_cast<int>(i))}, true});
  behaviour.on_discovered(gone);
  ASSERT_EQ(start_all(), PeerDialBehaviour::max_dials_in_flight);
  // They all connected and left; the connections' ends make the module redial every one of them.
  for (auto& [peer, id] : under_way) behaviour.on_swarm_event(dialed(peer, id, address(1)));
  behaviour.on_swarm_event(closed(gone[0].peer));
  EXPECT_EQ(start_all(), PeerDialBehaviour::max_redials_in_flight) << "redials took every place";

  const ReportedPair fresh{{random_peer(), address(60)}, true};
  behaviour.on_discovered({fresh});
  ASSERT_EQ(start_all(), 1u);
  EXPECT_EQ(under_way.back().first, fresh.peer) << "the new peer waited behind the redials";

  PeerAddresses flood;
  for (int i = 61; i <= 80; ++i) flood.push_back({{random_peer(), address(i)}, true});
  behaviour.on_discovered(flood);
  // Under way now: the redials' share and the new peer's dial.
  EXPECT_EQ(start_all(), PeerDialBehaviour::max_dials_in_flight - PeerDialBehaviour::max_redials_in_flight - 1)
      << "new peers went beyond the places left";
}

TEST_F(PeerDialTest, AFailingAddressBacksOffLongerWithEachFailureUntilASuccess) {
  using std::chrono::milliseconds;
  const auto first = PeerDialBehaviour::first_dial_backoff;
  const auto cap = PeerDialBehaviour::max_dial_backoff;
  struct Case {
    const char* name;
    int failures;                // consecutive failures of address(1), all at the same moment
    bool then_success;           // a dial to address(1) succeeds after them
    Clock::duration later;       // time between the last event and the rebuild
    std::vector<Multiaddr> dialled;  // the addresses of the peer's dial at that rebuild
  };
  const Case cases[] = {
      {"one failure, pause not over", 1, false, first - milliseconds(1), {address(2)}},
      {"one failure, pause over", 1, false, first, {address(1), address(2)}},
      {"three failures double the pause twice", 3, false, first * 4 - milliseconds(1), {address(2)}},
      {"three failures, pause over", 3, false, first * 4, {address(1), address(2)}},
      {"the pause stops growing at the cap", 30, false, cap - milliseconds(1), {address(2)}},
      {"capped pause over", 30, false, cap, {address(1), address(2)}},
      {"a success forgets the failures", 5, true, milliseconds(0), {address(1), address(2)}},
  };
  const auto peers = ordered_peers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto behaviour = make(peers[0]);
    behaviour.on_discovered({{peers[1], address(1)}, {peers[1], address(2)}});
    (void)drain(behaviour);
    for (int i = 0; i < c.failures; ++i) behaviour.on_swarm_event(dial_failure(peers[1], 10 + i, address(1)));
    if (c.then_success) behaviour.on_swarm_event(dialed(peers[1], 100, address(1)));
    now += c.later;
    behaviour.on_swarm_event(closed(peers[2]));
    const auto dials = drain(behaviour);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials.front().addresses, c.dialled);
  }
}

TEST_F(PeerDialTest, APeerWhoseEveryAddressBacksOffIsNotDialled) {
  const auto peers = ordered_peers();
  auto behaviour = make(peers[0]);
  behaviour.on_discovered({{peers[1], address(1)}, {peers[2], address(2)}});
  (void)drain(behaviour);
  behaviour.on_swarm_event(dial_failure(peers[1], 1, address(1)));
  behaviour.on_swarm_event(closed(peers[2]));
  EXPECT_EQ(peers_of(drain(behaviour)), std::vector<PeerId>{peers[2]});
}

// Two swarms over the in-memory transport. Beside the dialing module a probe module records the
// notifications, among them the dial refusals that the swarm reports only to its modules.
using DialAndProbe = swarm::ComposedBehaviour<PeerDialBehaviour, netstack::testing::ProbeBehaviour>;

class PeerDialSwarmTest : public netstack::testing::SwarmFixture<DialAndProbe> {
 protected:
  struct Dialer {
    Node* node;
    std::shared_ptr<std::vector<std::string>> notifications;
    PeerDialBehaviour& dialing() { return node->swarm->behaviour().template get<0>(); }
  };

  Dialer add(const PeerId& peer) {
    auto notifications = std::make_shared<std::vector<std::string>>();
    Node& node = add_node_with(DialAndProbe(PeerDialBehaviour(peer, {}),
                                            netstack::testing::ProbeBehaviour("probe", "/test/probe/1", notifications)),
                               peer, std::make_shared<netstack::testing::MemoryTransport>(network, peer));
    return {&node, notifications};
  }
};

TEST_F(PeerDialSwarmTest, TheSmallerPeerDialsOnceAndTheConditionRefusesASecondDial) {
  const auto peers = ordered_peers();
  Dialer smaller = add(peers[0]);
  Dialer larger = add(peers[1]);

  smaller.dialing().on_discovered({{larger.node->peer, larger.node->address}});
  larger.dialing().on_discovered({{smaller.node->peer, smaller.node->address}});
  ASSERT_TRUE(run_until([&] {
    return smaller.node->swarm->is_connected(larger.node->peer) && larger.node->swarm->is_connected(smaller.node->peer);
  }));
  const auto established = events_of<swarm::ConnectionEstablished>(*smaller.node);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].endpoint.role, netstack::Role::Dialer);

  // A new discovery rebuilds; the request goes out and the swarm refuses it while connected.
  const auto refusals = [](const Dialer& dialer) {
    return std::count(dialer.notifications->begin(), dialer.notifications->end(), "probe:OutgoingConnectionError");
  };
  EXPECT_EQ(refusals(smaller), 0);
  smaller.dialing().on_discovered({{larger.node->peer, larger.node->address}});
  ASSERT_TRUE(run_until([&] { return refusals(smaller) == 1; }));
  EXPECT_EQ(events_of<swarm::Dialing>(*smaller.node).size(), 1u);
  EXPECT_EQ(smaller.node->swarm->connections_of(larger.node->peer).size(), 1u);
  EXPECT_TRUE(events_of<swarm::Dialing>(*larger.node).empty());
  EXPECT_EQ(refusals(larger), 0);
}

}  // namespace
}  // namespace p2p::peer_dial
