// The swarm over real QUIC on loopback: two of our nodes, a peer that stalls negotiation, and a peer
// whose first address never answers.
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "netstack/ping/behaviour.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/testing/probe.h"
#include "netstack/swarm/testing/recording_transport.h"
#include "netstack/swarm/testing/swarm_fixture.h"
#include "tests/swarm/ping_probe_fixture.h"
#include "tests/swarm/quic_node.h"

namespace netstack::swarm {
namespace {

using namespace std::chrono_literals;
using testing::ProbeBehaviour;
using testing::ProbeRequest;
using testing::PingProbeNode;
using QuicNode = PingProbeNode;

class SwarmOverQuic : public testing::PingProbeFixture {
 protected:
  Node& add_quic_node(SwarmConfig config = quick_config()) {
    auto made = testing::make_quic_transport(worker);
    EXPECT_TRUE(made.transport);
    return add_quic_node_with(made.peer, std::move(made.transport), config);
  }

  // Takes the transport from the caller so that a test can wrap it first, as the one with
  // RecordingTransport does. The id must belong to the key pair inside that transport.
  Node& add_quic_node_with(PeerId peer, std::shared_ptr<Transport> transport, SwarmConfig config) {
    return add_node_with(QuicNode(ping::Behaviour({200ms, 5s}),
                                  ProbeBehaviour("probe", "/test/echo/1", std::make_shared<std::vector<std::string>>())),
                         std::move(peer), std::move(transport), config);
  }
};

TEST_F(SwarmOverQuic, AnAddressThatNeverAnswersDoesNotHoldUpTheNextOne) {
  // A bound UDP socket that nobody reads: a QUIC dial there waits for its time limit.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Multiaddr dead = *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(silent.local_endpoint().port()) +
                                           "/quic-v1");
  auto config = quick_config();
  // Longer than the 25s wait below, so a connection to b within that wait cannot be owed to the
  // dead dial reaching this limit.
  config.connection_setup_timeout = 30s;
  auto made = testing::make_quic_transport(worker);
  ASSERT_TRUE(made.transport);
  auto recording = std::make_shared<testing::RecordingTransport>(std::move(made.transport));
  // The recording wrapper takes over the real transport and notes the dials made through it, which
  // gives the order that the swarm's events don't show.
  Node& a = add_quic_node_with(made.peer, recording, config);
  Node& b = add_quic_node();

  ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer, {dead, b.address}}).has_value());
  ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(b.peer); }, 25s));
  std::vector<std::string> dials;
  // The log is read on the worker, the thread on which the transport is used.
  on_worker([&] { dials = recording->log(); });
  // The dead address was dialled first and is still waiting: b's connection did not wait for it.
  EXPECT_EQ(dials, (std::vector<std::string>{"start " + dead.to_string(), "start " + b.address.to_string(),
                                             "connected " + b.address.to_string()}));
  // The attempt as a whole succeeded through b, so the address still waiting must not be reported
  // as a failed dial.
  EXPECT_TRUE(events_of<OutgoingConnectionError>(a).empty());
}

TEST_F(SwarmOverQuic, NodesPingAndExchangeStreams) {
  Node& a = add_quic_node();
  Node& b = add_quic_node();
  ASSERT_TRUE(a.swarm->dial(dial_opts(b)).has_value());
  ASSERT_TRUE(run_until([&] {
    size_t pings = 0;
    // Counted at b although a dialled, which shows that the accepting side pings too. Each event
    // adds 0 or 1; failed pings and probe events add 0.
    for (auto& event : events_of<BehaviourEvent<QuicNode::OutEvent>>(b))
      pings += event.event.index() == 0 && std::get<0>(event.event).result.has_value();
    return pings >= 2;
  }));
  // 100,000 bytes don't fit in one QUIC packet, so the echo also covers a payload that is split
  // and put together again.
  EXPECT_EQ(probe(a, b.peer, {"/test/echo/1", std::string(100'000, 'q')}), "echo:" + std::string(100'000, 'q'));
  // A protocol that b doesn't serve fails this one stream; the check after it shows the connection
  // survives.
  EXPECT_EQ(probe(a, b.peer, {"/test/none/1", "x"}), "failed:protocol not supported by the peer");
  EXPECT_TRUE(a.swarm->is_connected(b.peer));
}

TEST_F(SwarmOverQuic, APeerThatStallsNegotiationHitsTheTimeLimit) {
  Node& a = add_quic_node();
  // A bare QUIC listener that accepts streams and never says a word on them.
  auto silent = testing::make_quic_transport(worker);
  // Keeps the accepted streams and connections alive. A dropped stream would end, and the probe
  // could then fail for that reason instead of running into its time limit.
  struct Silent {
    Multiaddr address;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::unique_ptr<Stream>> streams;
  };
  auto state = std::make_shared<Silent>();
  on_worker([&] {
    silent.transport->set_listener_events([state, executor = worker.executor()](ListenerEvent event) {
      if (auto* added = std::get_if<NewListenAddress>(&event)) state->address = added->address;
      if (auto* up = std::get_if<IncomingEstablished>(&event)) {
        state->connections.push_back(up->connection);
        // co_spawn gets the lambda itself, not the awaitable it returns, and so keeps the closure
        // alive while the coroutine runs. Calling the lambda here would leave its captures
        // dangling after the first suspension.
        asio::co_spawn(executor, [state, connection = up->connection]() -> asio::awaitable<void> {
          for (;;) {
            auto stream = co_await connection->accept_stream();
            if (!stream) co_return;
            state->streams.push_back(std::move(*stream));
          }
        }, asio::detached);
      }
    });
    ASSERT_TRUE(silent.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).has_value());
  });
  // The callback sets the address on the worker, so each poll goes there to look. Dialling before
  // it is set would have no port to go to.
  ASSERT_TRUE(run_until([&] {
    bool bound = false;
    on_worker([&] { bound = !state->address.empty(); });
    return bound;
  }));
  ASSERT_TRUE(a.swarm->dial(DialOpts{silent.peer, {state->address}}).has_value());
  ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(silent.peer); }));
  const auto started = std::chrono::steady_clock::now();
  // The 500ms in the request is the limit for this stream. The QUIC connection itself is healthy,
  // so the expected text names the negotiation and not the connection.
  EXPECT_EQ(probe(a, silent.peer, {"/test/echo/1", "x", false, false, 500ms}), "failed:stream negotiation timed out");
  // Only a lower bound: it shows the probe waited out its limit instead of failing at once. The
  // upper bound is probe()'s own 20s wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(a.swarm->is_connected(silent.peer));
  // Closing the connections makes the pending accept_stream calls fail, which ends the accept
  // loops. All of it is released on the worker, while that is still running.
  on_worker([&] {
    for (auto& connection : state->connections) connection->close(0);
    state->streams.clear();
    silent.transport.reset();
  });
}

}  // namespace
}  // namespace netstack::swarm
