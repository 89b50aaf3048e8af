#include "netstack/swarm/swarm.h"

#include <gtest/gtest.h>

#include <future>

#include <asio/use_future.hpp>

#include "netstack/identity/keypair.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/testing/probe.h"
#include "netstack/swarm/testing/swarm_fixture.h"

namespace netstack::swarm {
namespace {

using namespace std::chrono_literals;
using testing::ProbeBehaviour;
using testing::ProbeEvent;
using testing::ProbeRequest;
using TwoProbes = ComposedBehaviour<ProbeBehaviour, ProbeBehaviour>;

// Both members have the same type, so their outputs differ only by their index in the event
// variant. A lookup by type would be ambiguous and not compile, which is why the helpers below go
// by index.
class SwarmTest : public testing::SwarmFixture<TwoProbes> {
 protected:
  // Both members append to the one log, so it shows the order between them as well as within each.
  // The node pointer does not own; the fixture keeps the node.
  struct Probed {
    Node* node;
    std::shared_ptr<std::vector<std::string>> log;
  };

  // The two members differ in name, which starts their log lines, and in protocol, which lets a
  // test tell which of them a stream belongs to.
  Probed add_probed(SwarmConfig config = quick_config()) {
    auto log = std::make_shared<std::vector<std::string>>();
    Node& node = add_node(TwoProbes(ProbeBehaviour("first", "/test/first/1", log),
                                    ProbeBehaviour("second", "/test/second/1", log)),
                          config);
    return {&node, log};
  }

  // Connects a to b and waits until both sides know.
  ConnectionId connect(Node& a, Node& b, PeerCondition condition = PeerCondition::Always) {
    // Counted before the dial because a node may be connected already: on a second connect()
    // between the same nodes, waiting for a non-empty list would return at once, while this waits
    // for the count to go from 1 to 2.
    const size_t a_before = events_of<ConnectionEstablished>(a).size();
    const size_t b_before = events_of<ConnectionEstablished>(b).size();
    auto dialed = a.swarm->dial(dial_opts(b, condition));
    EXPECT_TRUE(dialed.has_value());
    EXPECT_TRUE(run_until([&] {
      return events_of<ConnectionEstablished>(a).size() > a_before && events_of<ConnectionEstablished>(b).size() > b_before;
    }));
    // The newest event is this dial's only if nothing else connects to a meanwhile, so connect()
    // calls must not overlap with other dials in progress.
    return events_of<ConnectionEstablished>(a).back().connection;
  }

  // Asks member `I` of `node` to run a probe on a connection of `peer` and waits for its result.
  template <size_t I>
  std::string probe(Node& node, const PeerId& peer, std::optional<ConnectionId> connection, ProbeRequest request) {
    // Results of earlier probes stay in the event list, so the search starts behind them;
    // otherwise a second probe could return the first one's text.
    const size_t before = node.events.size();
    // The request takes the full path: the swarm polls it from the behaviour and posts it to the
    // connection's handler on the worker, and the handler's output returns through the inbox.
    // Without a connection id the swarm picks the peer's established connection with the lowest
    // id.
    node.swarm->behaviour().template get<I>().push(NotifyHandler<ProbeRequest>{peer, connection, std::move(request)});
    std::string text;
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function that returns void. On a
    // time-out the text stays empty, so the caller's comparison fails too.
    EXPECT_TRUE(run_until([&] {
      for (size_t i = before; i < node.events.size(); ++i) {
        auto* output = std::get_if<BehaviourEvent<TwoProbes::OutEvent>>(&node.events[i]);
        // The list also holds connection and listener events, for which the pointer is null, and
        // outputs of the other member, which must not be taken for this one's.
        if (output && output->event.index() == I) {
          text = std::get<I>(output->event).text;
          return true;
        }
      }
      return false;
    }));
    return text;
  }

  // Matches `kind` anywhere in the line, not just at its start: "handler" finds both
  // "first:handler" and "second:handler". The order of the log is kept.
  static std::vector<std::string> with_prefix(const std::vector<std::string>& log, std::string_view kind) {
    std::vector<std::string> found;
    for (auto& line : log)
      if (line.find(kind) != std::string::npos) found.push_back(line);
    return found;
  }
};

TEST_F(SwarmTest, NotifiesEveryMemberInMemberOrder) {
  auto [a, a_log] = add_probed();
  auto [b, b_log] = add_probed();
  // Once connect() returns the logs are complete up to this point, because the swarm tells the
  // behaviour of a connection before it queues the event connect() waits for.
  connect(*a, *b);

  EXPECT_EQ(with_prefix(*a_log, "NewListenAddr"), (std::vector<std::string>{"first:NewListenAddr", "second:NewListenAddr"}));
  // The dialling side: the dial starts, each member gives its handler, then each hears of the connection.
  EXPECT_EQ(*a_log, (std::vector<std::string>{"first:NewListenAddr", "second:NewListenAddr", "first:Dialing",
                                              "second:Dialing", "first:handler", "second:handler",
                                              "first:ConnectionEstablished", "second:ConnectionEstablished"}));
  // The listening side never dialled, so it has the incoming handshake where the dialler has
  // Dialing. The whole log is compared, so an extra, missing or swapped notification fails the
  // test.
  EXPECT_EQ(*b_log, (std::vector<std::string>{"first:NewListenAddr", "second:NewListenAddr",
                                              "first:IncomingConnection", "second:IncomingConnection",
                                              "first:handler", "second:handler", "first:ConnectionEstablished",
                                              "second:ConnectionEstablished"}));
  auto established = events_of<ConnectionEstablished>(*b);
  // Fatal on failure, as the next lines index the first element.
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].peer, a->peer);
  EXPECT_EQ(established[0].endpoint.role, Role::Listener);
  EXPECT_EQ(events_of<ConnectionEstablished>(*a)[0].endpoint.role, Role::Dialer);
  EXPECT_EQ(a->swarm->connected_peers(), std::vector<PeerId>{b->peer});
}

TEST_F(SwarmTest, StreamsReachTheMemberThatServesTheirProtocol) {
  auto [a, a_log] = add_probed();
  auto [b, b_log] = add_probed();
  const ConnectionId id = connect(*a, *b);
  struct Case {
    const char* name;
    int member;
    std::string protocol;
    std::string expected;
  };
  // The third row separates asking from serving: a's second member asks for a protocol that b's
  // first member serves, and the echo must come back to a's second member, since probe<1> ignores
  // outputs with index 0.
  const std::vector<Case> cases = {
      {"first member, its protocol", 0, "/test/first/1", "echo:one"},
      {"second member, its protocol", 1, "/test/second/1", "echo:one"},
      {"second member, the first's protocol", 1, "/test/first/1", "echo:one"},
      {"a protocol nobody serves is refused", 0, "/test/none/1", "failed:protocol not supported by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRequest request{c.protocol, "one"};
    // The member index is a template argument and must be a constant, hence a branch for each
    // value.
    auto text = c.member == 0 ? probe<0>(*a, b->peer, id, request) : probe<1>(*a, b->peer, id, request);
    EXPECT_EQ(text, c.expected);
  }
  // A refused stream leaves the connection up; the next stream still works.
  EXPECT_TRUE(a->swarm->is_connected(b->peer));
  // No connection id is given, so this also covers the swarm's own choice of connection.
  EXPECT_EQ(probe<1>(*a, b->peer, std::nullopt, {"/test/second/1", "two"}), "echo:two");
  EXPECT_TRUE(events_of<ConnectionClosed>(*a).empty());
}

TEST_F(SwarmTest, DialConditionJudgesConnectionsAndDialsInProgress) {
  struct Case {
    const char* name;
    PeerCondition condition;
    bool connected;
    bool dialing;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"always, connected", PeerCondition::Always, true, false, true},
      {"disconnected, connected", PeerCondition::Disconnected, true, false, false},
      {"disconnected, dialing", PeerCondition::Disconnected, false, true, true},
      {"not dialing, dialing", PeerCondition::NotDialing, false, true, false},
      {"not dialing, connected", PeerCondition::NotDialing, true, false, true},
      {"neither, connected", PeerCondition::DisconnectedAndNotDialing, true, false, false},
      {"neither, dialing", PeerCondition::DisconnectedAndNotDialing, false, true, false},
      {"neither, idle", PeerCondition::DisconnectedAndNotDialing, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, a_log] = add_probed();
    auto [b, b_log] = add_probed();
    if (c.connected) connect(*a, *b);
    if (c.dialing) {
      on_worker([t = b->transport] { t->stall_handshakes(true); });
      ASSERT_TRUE(a->swarm->dial(dial_opts(*b)).has_value());
    }
    auto dialed = a->swarm->dial(dial_opts(*b, c.condition));
    EXPECT_EQ(dialed.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(dialed.error().kind, DialError::Kind::ConditionFalse);
    }
  }
}

TEST_F(SwarmTest, DialFailuresNameEachAddress) {
  auto [a, a_log] = add_probed();
  auto [b, b_log] = add_probed();
  auto [c, c_log] = add_probed();
  on_worker([t = c->transport] { t->stall_handshakes(true); });
  // No node of this test listens on port 1, so this address is refused straight away.
  const Multiaddr unbound = *Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1");
  // b's address dialled as if it were c: the remote proves another id.
  auto dialed = a->swarm->dial(DialOpts{c->peer, {unbound, b->address, c->address}});
  ASSERT_TRUE(dialed.has_value());
  ASSERT_TRUE(run_until([&] { return !events_of<OutgoingConnectionError>(*a).empty(); }));
  auto failure = events_of<OutgoingConnectionError>(*a).front();
  // The id handed out when the dial began is the one its failure carries, which is how a caller
  // matches the two.
  EXPECT_EQ(failure.connection, *dialed);
  EXPECT_EQ(failure.peer, c->peer);
  ASSERT_EQ(failure.error.kind, DialError::Kind::Transport);
  // One failure for each address, in the order given: nobody listens on the first, the second
  // answers with b's id where c's was wanted, and the third stalls until the set-up timeout.
  // Fatal, as the checks below index the list.
  ASSERT_EQ(failure.error.failures.size(), 3u);
  EXPECT_EQ(failure.error.failures[0].address, unbound);
  EXPECT_EQ(failure.error.failures[0].kind, DialFailure::Kind::Refused);
  EXPECT_EQ(failure.error.failures[1].kind, DialFailure::Kind::PeerIdMismatch);
  EXPECT_EQ(failure.error.failures[2].kind, DialFailure::Kind::TimedOut);
  EXPECT_FALSE(a->swarm->is_connected(c->peer));
  // The stalled handshake also fails on the listening side.
  EXPECT_TRUE(run_until([&] { return !events_of<IncomingConnectionError>(*c).empty(); }));
  EXPECT_EQ(events_of<IncomingConnectionError>(*c).front().error, "connection set-up timed out");
  EXPECT_EQ(with_prefix(*a_log, "OutgoingConnectionError").size(), 2u);  // one per member
}

TEST_F(SwarmTest, ADialStillInProgressWhenTheNodeEndsIsAbandoned) {
  auto config = quick_config();
  // Far longer than the test can run, so the dial can't time out and is still waiting at teardown.
  config.connection_setup_timeout = 1h;
  auto [a, a_log] = add_probed(config);
  auto [b, b_log] = add_probed();
  on_worker([t = b->transport] { t->stall_handshakes(true); });
  ASSERT_TRUE(a->swarm->dial(dial_opts(*b)).has_value());
  // b reports the incoming handshake only after a's dial has got as far as the stall, so from here
  // on the dial is known to be suspended on the worker.
  ASSERT_TRUE(run_until([&] { return !events_of<IncomingConnection>(*b).empty(); }));
  EXPECT_TRUE(events_of<OutgoingConnectionError>(*a).empty());
  EXPECT_FALSE(a->swarm->is_connected(b->peer));
  // The fixture now ends the swarms and the node thread's io_context while the dial still waits on
  // the worker, whose abandoned work goes last: it must hold nothing that belongs to the node thread
  // (the sanitizer builds report it if it does).
}

TEST_F(SwarmTest, ClosePeerClosesAllItsConnections) {
  auto [a, a_log] = add_probed();
  auto [b, b_log] = add_probed();
  auto [c, c_log] = add_probed();
  connect(*a, *b);
  // A second connection to a connected peer is allowed because connect() dials with
  // PeerCondition::Always by default.
  connect(*a, *b);
  connect(*a, *c);
  EXPECT_EQ(a->swarm->connections_of(b->peer).size(), 2u);
  // Only posts the closes to the worker. The connections stay listed until the swarm has taken
  // their closing messages, hence the wait before connected_peers() is checked.
  EXPECT_TRUE(a->swarm->close_peer(b->peer));
  ASSERT_TRUE(run_until([&] { return events_of<ConnectionClosed>(*a).size() == 2 && events_of<ConnectionClosed>(*b).size() == 2; }));
  auto closed = events_of<ConnectionClosed>(*a);
  // The first close leaves one connection to b and the second leaves none, so the sum is 1 + 0.
  // The connection to c is not counted, as the number is per peer.
  EXPECT_EQ(closed[0].remaining_established + closed[1].remaining_established, 1u);
  EXPECT_EQ(closed[0].cause.kind, CloseCause::Kind::LocalClose);
  EXPECT_EQ(events_of<ConnectionClosed>(*b)[0].cause.kind, CloseCause::Kind::RemoteClose);
  EXPECT_EQ(a->swarm->connected_peers(), std::vector<PeerId>{c->peer});
  EXPECT_FALSE(a->swarm->close_peer(b->peer));
}

TEST_F(SwarmTest, IdleConnectionClosesOnlyWhileNoStreamKeepsItAlive) {
  auto config = quick_config();
  config.idle_connection_timeout = 300ms;
  auto [a, a_log] = add_probed(config);
  auto [b, b_log] = add_probed(config);

  // Without any stream the connection goes after the timeout.
  const auto started = std::chrono::steady_clock::now();
  connect(*a, *b);
  ASSERT_TRUE(run_until([&] { return !events_of<ConnectionClosed>(*a).empty(); }));
  // The clock was started before the dial, so the span holds the whole idle time. There is no
  // upper bound, which a slow machine could exceed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(events_of<ConnectionClosed>(*a)[0].cause.kind, CloseCause::Kind::IdleTimeout);
  EXPECT_TRUE(run_until([&] { return !events_of<ConnectionClosed>(*b).empty(); }));

  // A held stream keeps it open well past the timeout; once released, the timeout runs again.
  const ConnectionId id = connect(*a, *b);
  EXPECT_EQ(probe<0>(*a, b->peer, id, {"/test/first/1", "held", true}), "echo:held");
  // More than three times the idle timeout of 300 ms, so a connection that ignored the held stream
  // would be gone by now.
  run_for(1s);
  EXPECT_TRUE(a->swarm->is_connected(b->peer));
  const auto released = std::chrono::steady_clock::now();
  // The release must name the same connection, as the held stream belongs to that connection's
  // handler.
  a->swarm->behaviour().get<0>().push(NotifyHandler<ProbeRequest>{b->peer, id, ProbeRequest{"", "", false, true}});
  // The close from the first half of the test is still in the list, so the second one makes it
  // two.
  ASSERT_TRUE(run_until([&] { return events_of<ConnectionClosed>(*a).size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - released, 300ms);
}

// The peer opens a stream and sends only the multistream header, never a protocol: negotiating is not
// serving, so the connection still goes at the idle timeout, long before the negotiation's own limit.
TEST_F(SwarmTest, AStreamThatNeverFinishesNegotiatingDoesNotKeepTheConnectionAlive) {
  auto config = quick_config();
  config.idle_connection_timeout = 300ms;
  // Much longer than the 3 s the test waits below, so a close within that time can't come from the
  // negotiation limit.
  config.inbound_negotiation_timeout = 20s;
  auto [b, b_log] = add_probed(config);
  // This peer is a bare transport without a swarm, which lets the test stop halfway through a
  // negotiation that a swarm would complete.
  const PeerId raw_peer = PeerId::from_public_key(Keypair::generate().public_key());
  std::shared_ptr<testing::MemoryTransport> raw;
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Stream> stalled;
  on_worker([&] { raw = std::make_shared<testing::MemoryTransport>(network, raw_peer); });
  auto opened = asio::co_spawn(
      worker.executor(),
      [&]() -> asio::awaitable<bool> {
        auto dialed = co_await raw->dial(b->address, b->peer);
        if (!dialed) co_return false;
        connection = *dialed;
        auto stream = co_await connection->open_stream();
        if (!stream) co_return false;
        stalled = std::move(*stream);
        // The first byte is the length of the rest, newline included: "/multistream/1.0.0" has 18
        // characters, so 19, or 0x13.
        const std::string header = "\x13/multistream/1.0.0\n";
        co_return (co_await stalled->write(rt::Bytes::copy_from(std::span<const uint8_t>(
                      reinterpret_cast<const uint8_t*>(header.data()), header.size())))).has_value();
      },
      asio::use_future);
  // Polled with a zero wait, because blocking in get() would hold up the node thread that b's
  // swarm runs on.
  ASSERT_TRUE(run_until([&] { return opened.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(opened.get());

  ASSERT_TRUE(run_until([&] { return !events_of<ConnectionClosed>(*b).empty(); }, 3s));
  EXPECT_EQ(events_of<ConnectionClosed>(*b)[0].cause.kind, CloseCause::Kind::IdleTimeout);
  // Dropped on the worker, where they were made and used: destroying a connection end closes it,
  // which touches state shared with b's end.
  on_worker([&] {
    stalled.reset();
    connection.reset();
    raw.reset();
  });
}

TEST_F(SwarmTest, AMemberRefusingTheConnectionRefusesItWhole) {
  auto [a, a_log] = add_probed();
  auto [b, b_log] = add_probed();
  a->swarm->behaviour().get<0>().deny_connections();
  auto dialed = a->swarm->dial(dial_opts(*b));
  // The dial itself starts normally. Members are asked for a handler only once the transport has a
  // connection, so the refusal can only come later as an event.
  ASSERT_TRUE(dialed.has_value());
  ASSERT_TRUE(run_until([&] { return !events_of<OutgoingConnectionError>(*a).empty(); }));
  EXPECT_EQ(events_of<OutgoingConnectionError>(*a)[0].error.kind, DialError::Kind::Denied);
  EXPECT_TRUE(events_of<ConnectionEstablished>(*a).empty());
  // The refusing member stops the others from being asked.
  EXPECT_EQ(with_prefix(*a_log, "handler"), std::vector<std::string>{"first:handler"});
  // The peer saw the connection come up and then closed.
  EXPECT_TRUE(run_until([&] { return !events_of<ConnectionClosed>(*b).empty(); }));
  EXPECT_FALSE(a->swarm->is_connected(b->peer));
}

}  // namespace
}  // namespace netstack::swarm
