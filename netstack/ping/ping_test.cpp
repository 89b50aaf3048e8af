/*
 * Checks ping over an in-memory network, with two swarms pinging each other and with one swarm
 * facing a scripted peer. RawPeer plays a listener that misbehaves, while the inbound test drives
 * a bare transport as the dialer. Bare transports are created and dropped through on_worker, and
 * run_until waits for what the worker produces. Tests that create a RawPeer call release() at the
 * end, which closes its connections so that its serving coroutines can finish.
 */
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "netstack/multistream/negotiate.h"
#include "netstack/ping/behaviour.h"
#include "netstack/swarm/testing/swarm_fixture.h"

namespace netstack::ping {
namespace {

using namespace std::chrono_literals;

// Leaves inbound_timeout at its 30 s default, well above the 100 ms interval, so answering streams
// stay open between pings.
Config quick_ping() { return Config{100ms, 500ms}; }

// A bare peer on the in-memory network without a swarm: it accepts connections and streams, and
// serves ping only as the case says. Worker thread only.
struct RawPeer : std::enable_shared_from_this<RawPeer> {
  // Refuse negotiates no protocol, Stall accepts ping but never reads it, and AnswerOnceThenReset
  // echoes once per stream.
  enum class Mode { Refuse, Stall, AnswerOnceThenReset };
  RawPeer(testing::MemoryNetwork& network, Mode mode)
      : peer(PeerId::from_public_key(Keypair::generate().public_key())),
        transport(std::make_shared<testing::MemoryTransport>(network, peer)),
        mode(mode) {}

  // Call on the worker, with executor already set and the object owned by a shared_ptr:
  // weak_from_this() would otherwise be empty and every event would be ignored.
  void start() {
    // Weak: the transport holding its owner would keep both alive for ever.
    transport->set_listener_events([weak = weak_from_this()](ListenerEvent event) {
      auto self = weak.lock();
      if (!self) return;
      // The listen address asks for port 0, so the address to dial is known only from this event.
      if (auto* added = std::get_if<NewListenAddress>(&event)) self->address = added->address;
      if (auto* established = std::get_if<IncomingEstablished>(&event)) {
        self->connections.push_back(established->connection);
        asio::co_spawn(self->executor, serve(self, established->connection), asio::detached);
      }
    });
    (void)transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  }

  // Holding self by value keeps the peer alive until accept_stream fails, which closing the
  // connection in release() brings about. Streams are served one after another.
  static asio::awaitable<void> serve(std::shared_ptr<RawPeer> self, std::shared_ptr<Connection> connection) {
    for (;;) {
      auto stream = co_await connection->accept_stream();
      if (!stream) co_return;
      std::vector<std::string> served;
      // With an empty list no proposal can match, so negotiation fails; the loop then goes on and
      // leaves the connection open.
      if (self->mode != Mode::Refuse) served.emplace_back(PROTOCOL);
      auto negotiated = co_await multistream::listener_select(std::move(*stream), served);
      if (!negotiated) continue;
      if (self->mode == Mode::Stall) {
        // Kept open because a stream that ended would fail the ping as Other, not as Timeout.
        self->held.push_back(std::move(negotiated->stream));  // never answers a ping
        continue;
      }
      // Answers the first ping only; the next one finds the stream reset, as by a peer whose
      // inbound stream timer ran out between two pings.
      auto ping = co_await negotiated->stream->read_some();
      // Echoes a single chunk, so this relies on the ping arriving whole in one read.
      if (ping && !ping->empty()) (void)co_await negotiated->stream->write(*ping);
      (void)co_await negotiated->stream->read_some();
      negotiated->stream->reset();
    }
  }

  PeerId peer;
  std::shared_ptr<testing::MemoryTransport> transport;
  Mode mode;
  asio::any_io_executor executor;
  Multiaddr address;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Stream>> held;
};

class PingTest : public testing::SwarmFixture<Behaviour> {
 protected:
  // Picks round-trip times when successes is true and errors when it is false, as copies in the
  // order of the events.
  static std::vector<ping::Event> outcomes(const Node& node, bool successes) {
    std::vector<ping::Event> found;
    for (auto& event : events_of<swarm::BehaviourEvent<ping::Event>>(node))
      if (event.event.result.has_value() == successes) found.push_back(event.event);
    return found;
  }

  std::shared_ptr<RawPeer> raw_peer(RawPeer::Mode mode) {
    std::shared_ptr<RawPeer> raw;
    on_worker([&] {
      raw = std::make_shared<RawPeer>(network, mode);
      raw->executor = worker.executor();
      raw->start();
    });
    // The listener event writes the address on the worker, so it is read there too. Returning
    // earlier would hand the test an empty address to dial.
    run_until([&] {
      bool bound = false;
      on_worker([&] { bound = !raw->address.empty(); });
      return bound;
    });
    return raw;
  }

  // Takes the caller's pointer by reference so that this reference, too, is dropped on the worker.
  void release(std::shared_ptr<RawPeer>& raw) {
    on_worker([&] {
      for (auto& connection : raw->connections) connection->close(0);
      raw->held.clear();
      raw.reset();
    });
  }
};

// One dialled connection carries pings both ways, each side using its own outbound stream. Three
// successes show that ping_loop went on past its first ping.
TEST_F(PingTest, BothSidesPingEachOtherOnEveryConnection) {
  Node& a = add_node(Behaviour(quick_ping()));
  Node& b = add_node(Behaviour(quick_ping()));
  ASSERT_TRUE(a.swarm->dial(dial_opts(b)).has_value());
  ASSERT_TRUE(run_until([&] { return outcomes(a, true).size() >= 3 && outcomes(b, true).size() >= 3; }));
  const ConnectionId id = events_of<swarm::ConnectionEstablished>(a).front().connection;
  for (auto& event : outcomes(a, true)) {
    EXPECT_EQ(event.peer, b.peer);
    EXPECT_EQ(event.connection, id);
    EXPECT_GT(event.result->count(), 0);
    // The bound is the ping timeout from quick_ping(); a slower echo would have been a failure.
    EXPECT_LT(*event.result, 500ms);
  }
  EXPECT_EQ(outcomes(b, true).front().peer, a.peer);
  EXPECT_TRUE(outcomes(a, false).empty());
  EXPECT_TRUE(outcomes(b, false).empty());
}

TEST_F(PingTest, PingDoesNotKeepTheConnectionAlive) {
  auto config = quick_config();
  // Leaves time for several rounds at a 100 ms interval, of which two are required below. If ping
  // streams counted as use, the idle close would not come and the wait would fail.
  config.idle_connection_timeout = 400ms;
  Node& a = add_node(Behaviour(quick_ping()), config);
  Node& b = add_node(Behaviour(quick_ping()), config);
  ASSERT_TRUE(a.swarm->dial(dial_opts(b)).has_value());
  ASSERT_TRUE(run_until([&] { return !events_of<swarm::ConnectionClosed>(a).empty(); }));
  EXPECT_EQ(events_of<swarm::ConnectionClosed>(a).front().cause.kind, CloseCause::Kind::IdleTimeout);
  // Pings ran in the meantime, and none failed because of the ordinary close.
  EXPECT_GE(outcomes(a, true).size(), 2u);
}

TEST_F(PingTest, PeersThatDoNotAnswerAreReported) {
  struct Case {
    const char* name;
    RawPeer::Mode mode;
    PingError::Kind expected;
  };
  // A refusal reaches the handler through on_outbound_failure, whereas a stall negotiates normally
  // and runs into the 500 ms limit in send_ping.
  const std::vector<Case> cases = {
      {"protocol refused", RawPeer::Mode::Refuse, PingError::Kind::Unsupported},
      {"pings never echoed", RawPeer::Mode::Stall, PingError::Kind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node& a = add_node(Behaviour(quick_ping()));
    auto raw = raw_peer(c.mode);
    ASSERT_TRUE(a.swarm->dial(swarm::DialOpts{raw->peer, {raw->address}}).has_value());
    ASSERT_TRUE(run_until([&] { return !outcomes(a, false).empty(); }));
    auto failure = outcomes(a, false).front();
    EXPECT_EQ(failure.peer, raw->peer);
    EXPECT_EQ(failure.result.error().kind, c.expected);
    // Ping never closes the connection itself.
    EXPECT_TRUE(a.swarm->is_connected(raw->peer));
    if (c.mode == RawPeer::Mode::Refuse) {
      // Refused once, ping stops asking on that connection.
      run_for(500ms);
      // The extra 500 ms spans five ping intervals, enough for a retry to show up as a second
      // failure.
      EXPECT_EQ(outcomes(a, false).size(), 1u);
    }
    release(raw);
  }
}

TEST_F(PingTest, APeerEndingTheReusedStreamIsNoFailure) {
  Node& a = add_node(Behaviour(quick_ping()));
  auto raw = raw_peer(RawPeer::Mode::AnswerOnceThenReset);
  ASSERT_TRUE(a.swarm->dial(swarm::DialOpts{raw->peer, {raw->address}}).has_value());
  // The peer answers one ping per stream, so three successes need three streams. After ping 1 and
  // a 100 ms pause, ping 2 meets a reset; as the stream is not fresh, nothing is reported and a
  // new stream is opened at once.
  ASSERT_TRUE(run_until([&] { return outcomes(a, true).size() >= 3; }));
  EXPECT_TRUE(outcomes(a, false).empty());
  release(raw);
}

// A peer that stalls its inbound ping stream holds the connection's one answering slot until the
// per-exchange limit resets that stream; streams it opens meanwhile are reset at once. Once the slot is
// free, a new stream is answered, and pings paced within the limit keep it answered past the limit.
TEST_F(PingTest, InboundStreamsAreAnsweredOneAtATimeWithinTheLimit) {
  static constexpr auto limit = 1000ms;
  constexpr size_t extra_streams = 4;
  struct Case {
    const char* name;
    size_t sent_before_stall;  // bytes of ping the stalled stream sends; a whole ping is answered first
  };
  const std::vector<Case> cases = {
      {"never sends a ping", 0},
      {"stops inside a ping", PAYLOAD_SIZE / 2},
      {"stops after one answered ping", PAYLOAD_SIZE},
  };
  struct Outcome {
    bool stalled_reset = false;
    Duration stalled_for{};
    size_t extras_refused = 0;
    size_t paced_answered = 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With an hour between pings, the node's own outbound side makes one attempt and then stays
    // out of the way.
    Node& a = add_node(Behaviour(Config{1h, 5s, limit}));
    std::shared_ptr<testing::MemoryTransport> dialer;
    std::future<Outcome> outcome;
    on_worker([&] {
      dialer = std::make_shared<testing::MemoryTransport>(network, PeerId::from_public_key(Keypair::generate().public_key()));
      // The address is copied, but dialer and c are used by reference and must outlive the
      // coroutine.
      outcome = asio::co_spawn(worker.executor(), [&dialer, address = a.address, &c]() -> asio::awaitable<Outcome> {
        Outcome result;
        auto connection = co_await dialer->dial(address, std::nullopt);
        // Setup failures return the default Outcome, which makes the expectations after the wait
        // fail.
        if (!connection) co_return result;
        // Captures nothing and takes the connection by value, so the coroutine frame owns what it
        // uses. A null result covers failure to open and failure to negotiate.
        auto open_ping = [](std::shared_ptr<Connection> connection) -> asio::awaitable<std::unique_ptr<Stream>> {
          auto stream = co_await connection->open_stream();
          if (!stream) co_return nullptr;
          std::vector<std::string> proposal(1, std::string(PROTOCOL));
          auto negotiated = co_await multistream::dialer_select(std::move(*stream), std::move(proposal));
          if (!negotiated) co_return nullptr;
          co_return std::move(negotiated->stream);
        };
        auto stalled = co_await open_ping(*connection);
        if (!stalled) co_return result;
        if (c.sent_before_stall == PAYLOAD_SIZE) {
          // Having the echo back proves this ping was answered, so the stall begins while the node
          // waits for the next one.
          if (!co_await send_ping(*stalled, 5s)) co_return result;
        } else if (c.sent_before_stall > 0) {
          // Sends 16 of 32 bytes, leaving answer_pings waiting in the middle of a ping.
          const std::vector<uint8_t> part(c.sent_before_stall, 0x5a);
          if (!co_await stalled->write(rt::Bytes::copy_from(part))) co_return result;
        }
        const auto stalled_at = std::chrono::steady_clock::now();
        for (size_t i = 0; i < extra_streams; ++i) {
          auto extra = co_await open_ping(*connection);
          // Reset right after negotiating, the stream fails either in negotiation or at its ping.
          if (!extra || !co_await send_ping(*extra, limit / 2)) ++result.extras_refused;
        }
        // Nothing more is sent, so this read waits until the node's limit resets the stream. An
        // orderly end would give an empty chunk instead, which does not count as a reset.
        auto end = co_await stalled->read_some();
        result.stalled_reset = !end && end.error() == StreamError::Reset;
        result.stalled_for = std::chrono::steady_clock::now() - stalled_at;

        // Opened only after the stalled stream has ended; before that it would be refused like the
        // extras.
        auto fresh = co_await open_ping(*connection);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Four pings with three pauses of 500 ms span at least 1500 ms, beyond the 1000 ms limit.
        // All four succeed only if the limit restarts after each echo.
        for (int i = 0; fresh && i < 4; ++i) {
          if (i > 0) {
            pause.expires_after(limit / 2);
            co_await pause.async_wait(asio::use_awaitable);
          }
          if (co_await send_ping(*fresh, 5s)) ++result.paced_answered;
        }
        (*connection)->close(0);
        co_return result;
      }, asio::use_future);
    });
    ASSERT_TRUE(run_until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
    const Outcome seen = outcome.get();
    EXPECT_EQ(seen.extras_refused, extra_streams);
    EXPECT_TRUE(seen.stalled_reset);
    // The two seconds on top of the limit are slack for a slow run.
    EXPECT_LT(seen.stalled_for, limit + 2s);
    EXPECT_EQ(seen.paced_answered, 4u);
    on_worker([&] { dialer.reset(); });
  }
}

}  // namespace
}  // namespace netstack::ping
