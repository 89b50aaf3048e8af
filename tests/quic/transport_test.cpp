// Two of our QUIC transports on loopback: handshake (also through a Retry; each flight answered at once),
// QUIC bit greasing, peer ids, streams, flow control, close causes, the congestion gauge.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/quic/endpoint.h"
#include "netstack/quic/quic_connection.h"
#include "tests/quic/bulk_transfer.h"
#include "tests/quic/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_thread.h"
#include "tests/support/stream_echo.h"

namespace netstack::quic {
namespace {

using test_support::echo_round_trip;
using testing::EventLog;
using test_support::read_all;
using testing::Worker;

// Fills a buffer from position and seed, so a mismatch shows lost, repeated or swapped data. The
// step of 7 runs through all 256 byte values before repeating, and i >> 8 shifts each following
// block by one. With seed 3, byte 0 is 3, byte 1 is 10, and byte 256 is 4 rather than 3 again. The
// whole sequence repeats after 65536 bytes.
rt::Bytes pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return rt::Bytes::adopt(std::move(bytes));
}

class QuicTransportTest : public ::testing::Test {
 protected:
  // The order of the members matters: peer is computed from key, so key has to be declared before
  // it.
  struct Node {
    Keypair key = Keypair::generate();
    PeerId peer = PeerId::from_public_key(key.public_key());
    std::unique_ptr<QuicTransport> transport;
    EventLog events;
  };

  void SetUp() override {}
  // The transports are destroyed on the worker, where they were created, while the worker and the
  // event logs still exist. Member destruction would come too late for that, since events goes
  // before transport. If a test never created them, the resets do nothing.
  void TearDown() override {
    worker.call([&] {
      listener.transport.reset();
      dialer.transport.reset();
      return 0;
    });
  }

  // Creates both transports and leaves listen_address holding the address the listener really
  // bound. The sinks are attached before listen(), so that the address event has somewhere to go.
  void start(QuicConfig listener_config = {}, QuicConfig dialer_config = {}) {
    worker.call([&] {
      listener.transport = std::move(*QuicTransport::create(worker.executor(), listener.key, listener_config));
      dialer.transport = std::move(*QuicTransport::create(worker.executor(), dialer.key, dialer_config));
      listener.transport->set_listener_events(listener.events.sink());
      dialer.transport->set_listener_events(dialer.events.sink());
      return 0;
    });
    // UDP port 0 lets the system choose a free port, so tests can run side by side. The chosen
    // port is known only from the NewListenAddress event taken below.
    auto id = worker.call([&] { return listener.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
    ASSERT_TRUE(id.has_value()) << describe(id.error());
    auto bound = listener.events.take<NewListenAddress>();
    ASSERT_TRUE(bound.has_value());
    listen_address = bound->address;
  }

  // Without arguments this dials the listener with its peer id appended as /p2p/. An address
  // passed in is used exactly as given, so a caller who wants the id checked has to append it or
  // pass expected.
  rt::Expected<std::shared_ptr<Connection>, DialFailure> dial(std::optional<Multiaddr> address = std::nullopt,
                                                              std::optional<PeerId> expected = std::nullopt) {
    const Multiaddr target = address.value_or(listen_address.with(P2p{listener.peer}));
    return worker.run([&]() { return dialer.transport->dial(target, expected); });
  }

  // Dials the listener (by default at its own address) and returns both ends.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(
      std::optional<Multiaddr> address = std::nullopt) {
    auto outbound = dial(std::move(address));
    EXPECT_TRUE(outbound.has_value()) << (outbound ? "" : describe(outbound.error()));
    auto inbound = listener.events.take<IncomingEstablished>();
    EXPECT_TRUE(inbound.has_value());
    if (!outbound || !inbound) return {};
    return {*outbound, inbound->connection};
  }

  // A relay in front of the listener, whose `link` limits each direction, and both ends of a
  // connection through it.
  struct Relayed {
    std::unique_ptr<test_support::RelayThread> relay;
    std::shared_ptr<Connection> outbound;
    std::shared_ptr<Connection> inbound;
  };
  Relayed connect_through_relay(relay::LinkConfig link = {}) {
    auto relay = test_support::RelayThread::start(parse_quic_address(listen_address)->port, {}, link);
    EXPECT_TRUE(relay) << (relay ? "" : relay.error());
    if (!relay) return {};
    auto [outbound, inbound] = connect(testing::through(**relay, listener.peer));
    return {std::move(*relay), outbound, inbound};
  }

  Worker worker;
  Node listener;
  Node dialer;
  Multiaddr listen_address;
};

// Each side must learn the other's peer id from the handshake, and the two ends must agree on
// roles and addresses.
TEST_F(QuicTransportTest, HandshakeProvesPeerIdsBothWays) {
  start();
  auto outbound = dial();
  ASSERT_TRUE(outbound.has_value()) << describe(outbound.error());
  auto incoming = listener.events.take<IncomingConnection>();
  auto inbound = listener.events.take<IncomingEstablished>();
  ASSERT_TRUE(incoming && inbound);
  // The upgrade value ties the two events together: the connection announced as incoming is the
  // one that was later established.
  EXPECT_EQ(incoming->upgrade, inbound->upgrade);
  EXPECT_EQ(incoming->local_address, listen_address);

  worker.call([&] {
    EXPECT_EQ((*outbound)->remote_peer(), listener.peer);
    EXPECT_EQ(inbound->connection->remote_peer(), dialer.peer);
    EXPECT_EQ((*outbound)->endpoint().role, Role::Dialer);
    EXPECT_EQ(inbound->connection->endpoint().role, Role::Listener);
    // The address announced before the handshake finished must still be the remote address of the
    // established connection.
    EXPECT_EQ(inbound->connection->endpoint().remote_address, incoming->send_back_address);
    EXPECT_NE((*outbound)->id(), inbound->connection->id());
    return 0;
  });
  // Without /p2p/ the dial accepts whoever answers, and learns who it is.
  auto anonymous = dial(listen_address);
  ASSERT_TRUE(anonymous.has_value()) << describe(anonymous.error());
  EXPECT_TRUE(worker.call([&] { return (*anonymous)->remote_peer() == listener.peer; }));
}

TEST_F(QuicTransportTest, BothSidesGreaseTheQuicBit) {
  start();
  // Through a relay that sees every datagram.
  auto [relay_thread, outbound, inbound] = connect_through_relay();
  ASSERT_TRUE(relay_thread && outbound && inbound);
  auto& relay = *relay_thread;
  struct Case {
    const char* name;
    std::shared_ptr<Connection> connection;
  };
  for (const auto& c : {Case{"what the listener announced", outbound}, Case{"what the dialer announced", inbound}}) {
    SCOPED_TRACE(c.name);
    // RFC 9287: each side tells the other it accepts packets with the fixed bit cleared.
    const auto params = worker.call([&] {
      return std::dynamic_pointer_cast<QuicConnection>(c.connection)->remote_transport_params();
    });
    ASSERT_TRUE(params.has_value());
    EXPECT_TRUE(params->grease_quic_bit);
  }
  // ngtcp2 picks per connection and direction whether to clear the bit: connections (each echoing a
  // stream) go on until both directions did, and every one must still work.
  int connections = 0;
  int intact = 0;
  std::shared_ptr<Connection> peer = inbound;
  std::shared_ptr<Connection> connection = outbound;
  for (;;) {
    ++connections;
    testing::serve_echo_on(worker, peer);
    const bool echoed = worker.run([&]() -> asio::awaitable<bool> {
      return echo_round_trip(connection, pattern(3000, static_cast<uint8_t>(connections)));
    });
    intact += echoed ? 1 : 0;
    if ((relay.greased_to_server() > 0 && relay.greased_to_client() > 0) || connections == 40) break;
    auto [next, next_inbound] = connect(testing::through(relay, listener.peer));
    ASSERT_TRUE(next && next_inbound);
    connection = next;
    peer = next_inbound;
  }
  EXPECT_EQ(intact, connections);
  EXPECT_GT(relay.greased_to_server(), 0u);
  EXPECT_GT(relay.greased_to_client(), 0u);
}

TEST_F(QuicTransportTest, PathMtuProbesRaiseThePacketSizeBothWays) {
  start();
  auto [relay_thread, outbound, inbound] = connect_through_relay();
  ASSERT_TRUE(relay_thread && outbound && inbound);
  auto& relay = *relay_thread;
  testing::serve_echo_on(worker, inbound);
  // Enough data each way for the probes to go out and be answered while it flows.
  const bool echoed = worker.run([&, outbound = outbound]() -> asio::awaitable<bool> {
    return echo_round_trip(outbound, pattern(2 << 20, 9));
  });
  ASSERT_TRUE(echoed);
  // Every path carries 1200 bytes; loopback carries the largest size the probes try, and each side
  // learns so once a probe of that size is acknowledged.
  struct Case {
    const char* name;
    std::shared_ptr<Connection> sender;
    relay::Direction direction;
  };
  for (const auto& c : {Case{"dialer to listener", outbound, relay::Direction::ToServer},
                        Case{"listener to dialer", inbound, relay::Direction::ToClient}}) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(relay.counters(c.direction).largest, 1200u);
    EXPECT_GT(worker.call([&] { return std::dynamic_pointer_cast<QuicConnection>(c.sender)->path_max_udp_payload(); }),
              1200u);
  }
}

TEST_F(QuicTransportTest, HandshakeCompletesThroughARetry) {
  QuicConfig config;
  config.retry_threshold = 0;  // every client proves its address first
  start(config);
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  worker.call([&, outbound = outbound, inbound = inbound] {
    EXPECT_EQ(outbound->remote_peer(), listener.peer);
    EXPECT_EQ(inbound->remote_peer(), dialer.peer);
    const auto stats = listener.transport->endpoint_stats();
    EXPECT_GE(stats.retries_sent, 1u);
    EXPECT_EQ(stats.half_open_peak, 1u);
    EXPECT_EQ(stats.half_open, 0u);  // established connections no longer count
    return 0;
  });
  testing::serve_echo_on(worker, inbound);
  auto echoed = worker.run([&, outbound = outbound]() -> asio::awaitable<bool> {
    return echo_round_trip(outbound, rt::Bytes::copy_from("after a retry"));
  });
  EXPECT_TRUE(echoed);
}

// Each side sends its next handshake flight as soon as it has read the other's. Before a round trip is
// measured the pacer's only guess is a third of a second; pacing by it held the dialer's second flight
// (its certificate and Finished) and then the listener's (HANDSHAKE_DONE) back by some 25 ms, and in the
// meantime each sent a bare acknowledgement of under 70 bytes as its second datagram.
TEST_F(QuicTransportTest, EachSideAnswersAHandshakeFlightAtOnce) {
  start();
  auto [relay_thread, outbound, inbound] = connect_through_relay();
  ASSERT_TRUE(relay_thread && outbound && inbound);
  auto& relay = *relay_thread;
  struct Case {
    const char* name;
    relay::Direction direction;
    size_t smallest_flight;  // bytes below which the second datagram cannot be part of the next flight
  };
  // The dialer's certificate alone is some 450 bytes. The listener's next flight is HANDSHAKE_DONE with
  // three new connection ids (18 bytes each, and a 16-byte reset token), or the path MTU probe that
  // leaves with it.
  for (const auto& c : {Case{"dialer", relay::Direction::ToServer, 450},
                        Case{"listener", relay::Direction::ToClient, 120}}) {
    SCOPED_TRACE(c.name);
    const auto sizes = relay.counters(c.direction).first_sizes;
    EXPECT_GE(sizes[0], 1200u);  // the first flight, padded as QUIC asks
    EXPECT_GE(sizes[1], c.smallest_flight);
  }
}

// A dial must fail when the peer that answers is not the one asked for, whether the wish came in
// the address, in the separate argument or in both with different ids.
TEST_F(QuicTransportTest, DialRefusesAnotherPeerThanExpected) {
  start();
  // A fresh key that no transport here uses, so no handshake can prove this id.
  const auto stranger = PeerId::from_public_key(Keypair::generate().public_key());
  struct Case {
    const char* name;
    std::optional<Multiaddr> address;
    std::optional<PeerId> expected;
    DialFailure::Kind kind;
  };
  const Case cases[] = {
      {"/p2p/ names a stranger", listen_address.with(P2p{stranger}), std::nullopt, DialFailure::Kind::PeerIdMismatch},
      {"expected peer is a stranger", listen_address, stranger, DialFailure::Kind::PeerIdMismatch},
      {"address and expectation disagree", listen_address.with(P2p{listener.peer}), stranger,
       DialFailure::Kind::PeerIdMismatch},
      {"not a QUIC address", *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"), std::nullopt,
       DialFailure::Kind::UnsupportedAddress},
  };
  // Each case passes an explicit address, so the default in dial(), which would add the right peer
  // id, does not come into play.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = dial(c.address, c.expected);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << describe(result.error());
  }
  // The handshakes that reached the listener failed there too, and nothing was established.
  EXPECT_TRUE(listener.events.take<IncomingFailed>().has_value());
  // Checked after all four dials, so a connection wrongly reported by one of them would be counted
  // here.
  EXPECT_EQ(listener.events.count<IncomingEstablished>(), 0u);
}

TEST_F(QuicTransportTest, WildcardListenerReportsEveryInterface) {
  QuicConfig config;
  // A fixed list makes the result independent of the machine. The second address need not exist
  // there: it is only reported, and the dial below uses the loopback one.
  config.list_interfaces = [] {
    return std::vector<Ipv4Interface>{{"lo", {127, 0, 0, 1}}, {"eth0", {10, 1, 2, 3}}};
  };
  worker.call([&] {
    listener.transport = std::move(*QuicTransport::create(worker.executor(), listener.key, config));
    listener.transport->set_listener_events(listener.events.sink());
    dialer.transport = std::move(*QuicTransport::create(worker.executor(), dialer.key));
    return 0;
  });
  auto id = worker.call([&] { return listener.transport->listen(*Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1")); });
  ASSERT_TRUE(id.has_value());
  // The two events are expected in the order of the interface list, loopback first.
  auto first = listener.events.take<NewListenAddress>();
  auto second = listener.events.take<NewListenAddress>();
  ASSERT_TRUE(first && second);
  auto first_parts = parse_quic_address(first->address);
  auto second_parts = parse_quic_address(second->address);
  ASSERT_TRUE(first_parts && second_parts);
  EXPECT_EQ(first_parts->ip, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(second_parts->ip, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  // One wildcard socket stands behind both addresses, so they share a port, and it must be the
  // real one rather than the 0 that was asked for.
  EXPECT_NE(first_parts->port, 0);
  EXPECT_EQ(first_parts->port, second_parts->port);

  // The wildcard socket answers from the address it was reached on.
  auto outbound = dial(first->address.with(P2p{listener.peer}));
  ASSERT_TRUE(outbound.has_value()) << describe(outbound.error());

  // Removing the listener must withdraw its addresses, starting with the first reported, and also
  // announce that the listener itself is closed.
  worker.call([&] {
    listener.transport->remove_listener(*id);
    return 0;
  });
  EXPECT_EQ(listener.events.take<ListenAddressExpired>()->address, first->address);
  EXPECT_TRUE(listener.events.take<ListenerClosed>().has_value());
}

TEST_F(QuicTransportTest, ManyConcurrentStreamsEchoWithHalfClose) {
  start();
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  testing::serve_echo_on(worker, inbound);
  constexpr int STREAMS = 40;
  auto failures = worker.run([&, outbound = outbound]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto failed = std::make_shared<int>(0);
    auto done = std::make_shared<int>(0);
    for (int i = 0; i < STREAMS; ++i) {
      asio::co_spawn(
          executor,
          [outbound, i, failed, done]() -> asio::awaitable<void> {
            auto stream = co_await outbound->open_stream();
            const auto payload = pattern(1000 + i * 3000, static_cast<uint8_t>(i));
            bool ok = stream.has_value();
            for (auto piece : {payload.slice(0, payload.size() / 2), payload.slice(payload.size() / 2, payload.size())}) {
              if (!ok) break;
              auto written = co_await (*stream)->write(std::move(piece));
              ok = written.has_value();
            }
            if (ok) {
              (*stream)->close_write();
              // Writing after our end is refused.
              auto text = rt::Bytes::copy_from("late");
              auto late = co_await (*stream)->write(std::move(text));
              ok = !late && late.error() == StreamError::WriteClosed;
            }
            if (ok) {
              auto echoed = co_await read_all(**stream);
              ok = echoed && rt::Bytes::copy_from(*echoed) == payload;
            }
            *failed += ok ? 0 : 1;
            ++*done;
          },
          asio::detached);
    }
    asio::steady_timer poll(executor);
    while (*done < STREAMS) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return *failed;
  });
  EXPECT_EQ(failures, 0);

  // Every stream finished both ways: no stream state is left behind on either end.
  auto counts = worker.run([&, outbound = std::dynamic_pointer_cast<QuicConnection>(outbound),
                            inbound = std::dynamic_pointer_cast<QuicConnection>(inbound)]()
                               -> asio::awaitable<std::pair<size_t, size_t>> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer poll(executor);
    for (int i = 0; i < 2000 && (outbound->open_streams() > 0 || inbound->open_streams() > 0); ++i) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return std::pair{outbound->open_streams(), inbound->open_streams()};
  });
  EXPECT_EQ(counts.first, 0u);
  EXPECT_EQ(counts.second, 0u);
}

// The listener gives stream credit back as streams close (in batches): a dialer that uses one stream
// after another goes on well past the listener's limit.
TEST_F(QuicTransportTest, ClosedStreamsGiveBackTheirStreamCredit) {
  for (const uint64_t limit : {uint64_t{1}, uint64_t{8}, QuicConfig{}.max_streams_bidi}) {
    SCOPED_TRACE("max_streams_bidi " + std::to_string(limit));
    TearDown();
    QuicConfig listener_config;
    listener_config.max_streams_bidi = limit;
    start(listener_config);
    auto [outbound, inbound] = connect();
    ASSERT_TRUE(outbound && inbound);
    testing::serve_echo_on(worker, inbound);
    const int streams = static_cast<int>(3 * limit + 1);
    auto echoed = worker.run([&, outbound = outbound]() -> asio::awaitable<int> {
      int done = 0;
      while (done < streams && co_await echo_round_trip(outbound, pattern(100, static_cast<uint8_t>(done)))) ++done;
      co_return done;
    });
    EXPECT_EQ(echoed, streams);
  }
}

// Both directions use the same connection, so the second case also shows that resetting a stream
// leaves the connection usable.
TEST_F(QuicTransportTest, ResetReachesTheOtherSide) {
  start();
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  struct Case {
    const char* name;
    bool reset_by_opener;
  };
  for (const Case& c : {Case{"opener resets", true}, Case{"acceptor resets", false}}) {
    SCOPED_TRACE(c.name);
    // The coroutine returns the name of the step that failed, and an empty text for success,
    // because ASSERT cannot leave a coroutine.
    auto outcome = worker.run([&, outbound = outbound, inbound = inbound]() -> asio::awaitable<std::string> {
      auto opened = co_await outbound->open_stream();
      if (!opened) co_return "open failed";
      auto hello = rt::Bytes::copy_from("hello");
      // The stream becomes known to the peer with its first bytes, so this write has to come
      // before accept_stream, which would otherwise wait.
      auto written = co_await (*opened)->write(std::move(hello));
      if (!written) co_return "write failed";
      auto accepted = co_await inbound->accept_stream();
      if (!accepted) co_return "accept failed";
      // Takes the greeting off the stream first, which also proves that the stream worked before
      // it was reset.
      auto first = co_await (*accepted)->read_some();
      if (!first || first->size() == 0) co_return "no data";
      Stream& resetter = c.reset_by_opener ? **opened : **accepted;
      Stream& victim = c.reset_by_opener ? **accepted : **opened;
      resetter.reset();
      // Reads on the reset side fail at once; the other side learns it from the wire.
      auto own = co_await resetter.read_some();
      if (own || own.error() != StreamError::Reset) co_return "own read did not fail with Reset";
      // Data that arrived earlier may still be delivered, so reads go on until one fails. An empty
      // read means an orderly end, which would hide the reset from the application and counts as a
      // failure.
      for (;;) {
        auto read = co_await victim.read_some();
        if (!read) co_return read.error() == StreamError::Reset ? "" : std::string(describe(read.error()));
        if (read->empty()) co_return "clean end instead of reset";
      }
    });
    EXPECT_EQ(outcome, "");
  }
}

// Shows back pressure: a writer whose peer does not read must stall after a bounded amount, while
// another stream on the same connection keeps moving.
TEST_F(QuicTransportTest, SlowReaderHoldsTheWriterBack) {
  QuicConfig config;
  config.stream_receive_window = 64 * 1024;
  // The maximum equals the initial window, so the window cannot grow during the transfer and the
  // limit checked below stays fixed.
  config.max_stream_receive_window = 64 * 1024;
  config.stream_send_buffer = 64 * 1024;
  start(config, config);
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  constexpr size_t CHUNK = 16 * 1024;
  constexpr size_t TOTAL = 4 << 20;
  // Counts bytes whose write has completed, which means accepted by our stream and not yet read by
  // the peer.
  auto written = std::make_shared<size_t>(0);
  auto finished = std::make_shared<bool>(false);
  const auto payload = pattern(TOTAL, 3);

  // The writer starts while nobody reads.
  worker.call([&, outbound = outbound] {
    asio::co_spawn(
        worker.executor(),
        [outbound, written, finished, payload]() -> asio::awaitable<void> {
          auto stream = co_await outbound->open_stream();
          if (!stream) co_return;
          // 4 MiB in pieces of 16 KiB makes 256 writes. Each is awaited, so the loop stops at the
          // first one that finds no room.
          for (size_t offset = 0; offset < TOTAL; offset += CHUNK) {
            auto piece = payload.slice(offset, CHUNK);
            auto done = co_await (*stream)->write(std::move(piece));
            if (!done) co_return;
            *written += CHUNK;
          }
          (*stream)->close_write();
          co_await (*stream)->read_some();  // keep the stream until the peer ends it
          *finished = true;
        },
        asio::detached);
    return 0;
  });
  // Let the connection do many round trips (echo on a second stream) while the first one is unread.
  // (A peer learns of a stream with its first bytes, so the probe writes before it is accepted.)
  auto accepted = worker.run([&, inbound = inbound, outbound = outbound]() -> asio::awaitable<std::unique_ptr<Stream>> {
    // The bulk stream is accepted first because only it has sent anything so far. Opening the
    // probe earlier could mix up the two.
    auto bulk = co_await inbound->accept_stream();
    auto probe = co_await outbound->open_stream();
    const auto ping = rt::Bytes::copy_from("ping");
    auto first = ping;
    co_await (*probe)->write(std::move(first));
    auto echo_side = co_await inbound->accept_stream();
    // Twenty round trips give the writer ample time to run as far as it can. The first ping was
    // written before the loop, so round 0 only answers it.
    for (int i = 0; i < 20 && probe && echo_side; ++i) {
      if (i > 0) {
        auto again = ping;
        co_await (*probe)->write(std::move(again));
      }
      auto got = co_await (*echo_side)->read_some();
      if (got) {
        auto back = std::move(*got);
        co_await (*echo_side)->write(std::move(back));
      }
      co_await (*probe)->read_some();
    }
    co_return bulk ? std::move(*bulk) : nullptr;
  });
  ASSERT_TRUE(accepted);
  // The limit below comes to 65536 + 65536 + 32768 = 163840 bytes, ten of the 256 chunks. A writer
  // that ignored flow control would be well past it by now.
  const size_t stalled_at = worker.call([&] { return *written; });
  // Peer credit (64 KiB) + our send buffer (64 KiB) + one chunk is all the writer can have handed over.
  EXPECT_LE(stalled_at, 64 * 1024 + 64 * 1024 + 2 * CHUNK);
  EXPECT_LT(stalled_at, TOTAL);

  // Reading releases credit step by step until everything crossed, intact.
  auto received = worker.run([&]() -> asio::awaitable<rt::Expected<std::vector<uint8_t>, StreamError>> {
    auto all = co_await read_all(*accepted);
    // Ends the other direction, which lets the writer's last read_some return so that its
    // coroutine can finish.
    accepted->close_write();
    co_return all;
  });
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(rt::Bytes::copy_from(*received) == payload);
  // The end of the stream follows the last chunk, so once read_all has returned, the writer must
  // have counted every byte.
  EXPECT_EQ(worker.call([&] { return *written; }), TOTAL);
}

// Connection credit comes back for every byte that arrived, however its stream ended. Here the peer
// resets streams whose data waits unread, and our side of each closes before the reader lets go of it
// (read to the reset, or released unread). Together they carry more than the connection's window: were
// their credit kept, the connection would deliver nothing more, on any stream.
TEST_F(QuicTransportTest, StreamsResetByThePeerGiveBackTheirConnectionCredit) {
  constexpr size_t WINDOW = 256 * 1024;
  constexpr size_t PER_STREAM = 96 * 1024;
  constexpr int ROUNDS = 4;
  QuicConfig config;
  config.connection_receive_window = WINDOW;
  config.max_connection_receive_window = WINDOW;
  start(config, config);
  auto [outbound, accepted_connection] = connect();
  ASSERT_TRUE(outbound && accepted_connection);
  auto inbound = std::dynamic_pointer_cast<QuicConnection>(accepted_connection);
  struct Case {
    const char* name;
    bool read_to_the_reset;  // else the handle goes with the data unread
  };
  for (const Case& c : {Case{"read to the reset", true}, Case{"released unread", false}}) {
    for (int round = 0; round < ROUNDS; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      using Ends = std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>;
      auto streams = worker.run([&, outbound = outbound, inbound = inbound]() -> asio::awaitable<Ends> {
        auto opened = co_await outbound->open_stream();
        if (!opened || !co_await (*opened)->write(pattern(PER_STREAM, 1))) co_return Ends{};
        auto accepted = co_await inbound->accept_stream();
        if (!accepted) co_return Ends{};
        co_return Ends{std::move(*opened), std::move(*accepted)};
      });
      ASSERT_TRUE(streams.first && streams.second);
      ASSERT_TRUE(test_support::eventually(
          [&] { return worker.call([&] { return inbound->held_receive_bytes() >= PER_STREAM; }); },
          std::chrono::seconds(10)))
          << "the stream's data never arrived";
      worker.call([&] {
        streams.first->reset();
        return 0;
      });
      // Our side closes once the peer acknowledged the reset we answer its reset with.
      ASSERT_TRUE(test_support::eventually([&] { return worker.call([&] { return inbound->open_streams() == 0; }); },
                                           std::chrono::seconds(10)));
      if (c.read_to_the_reset) {
        auto read = worker.run([&]() { return read_all(*streams.second); });
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), StreamError::Reset);
      }
      EXPECT_EQ(worker.call([&] {
        streams = {};
        return inbound->held_receive_bytes();
      }), 0u);
    }
  }
}

// Closing one end must give both ends the right cause and code, wake coroutines that are waiting
// on the connection, and refuse new streams.
TEST_F(QuicTransportTest, OrderlyCloseReportsCausesAndEndsWaiters) {
  start();
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  auto result = worker.run([&, outbound = outbound, inbound = inbound]() -> asio::awaitable<std::string> {
    // Nothing is written on this stream, so the read below has no data to return and can end only
    // through the close.
    auto stream = co_await inbound->open_stream();
    if (!stream) co_return "open failed";
    auto executor = co_await asio::this_coro::executor;
    auto read_error = std::make_shared<std::optional<StreamError>>();
    auto accept_error = std::make_shared<std::optional<StreamError>>();
    // Waiters that are parked when the close arrives.
    asio::co_spawn(executor, [&, read_error, s = stream->get()]() -> asio::awaitable<void> {
      auto r = co_await s->read_some();
      if (!r) *read_error = r.error();
    }, asio::detached);
    asio::co_spawn(executor, [inbound, accept_error]() -> asio::awaitable<void> {
      auto r = co_await inbound->accept_stream();
      if (!r) *accept_error = r.error();
    }, asio::detached);
    outbound->close(42);
    // The closing side reports LocalClose and the other RemoteClose, both with code 42. The second
    // can only have learned the code from the wire.
    const CloseCause local = co_await outbound->closed();
    const CloseCause remote = co_await inbound->closed();
    asio::steady_timer settle(executor);
    // The waiters may resume a little later than closed() does, so they get up to 100 rounds of 5
    // ms, half a second.
    for (int i = 0; i < 100 && !(*read_error && *accept_error); ++i) {
      settle.expires_after(std::chrono::milliseconds(5));
      co_await settle.async_wait(asio::use_awaitable);
    }
    if (local.kind != CloseCause::Kind::LocalClose || local.code != 42) co_return "local cause: " + local.description;
    if (remote.kind != CloseCause::Kind::RemoteClose || remote.code != 42) co_return "remote cause: " + remote.description;
    if (!outbound->is_closed() || !inbound->is_closed()) co_return "not closed";
    // An optional without a value is unequal to any error, so a waiter that did not end at all
    // fails here too.
    if (*read_error != StreamError::ConnectionClosed) co_return "pending read not ended";
    if (*accept_error != StreamError::ConnectionClosed) co_return "pending accept not ended";
    auto after = co_await outbound->open_stream();
    if (after || after.error() != StreamError::ConnectionClosed) co_return "open after close";
    co_return "";
  });
  EXPECT_EQ(result, "");
}

// Both ends close at the same moment (as two idle timers started together do): each takes the other's
// CONNECTION_CLOSE for a datagram that needs its own close again, and answering every one would keep
// both busy for the whole closing period.
TEST_F(QuicTransportTest, EndsClosingAtOnceRepeatTheirCloseOnlyAFewTimes) {
  start();
  auto [relay_thread, outbound, inbound] = connect_through_relay();
  ASSERT_TRUE(relay_thread && outbound && inbound);
  auto& relay = *relay_thread;
  const auto relayed = [&] {
    return relay.counters(relay::Direction::ToServer).received + relay.counters(relay::Direction::ToClient).received;
  };
  const uint64_t before = relayed();
  worker.call([&, outbound = outbound, inbound = inbound] {
    outbound->close(7);
    inbound->close(7);
    return 0;
  });
  // Absence cannot be awaited: the closing period (three probe timeouts, well under a second on
  // loopback) is over long before this.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Both closes, and each end's answers to the 1st, 2nd, 4th ... datagram of the other.
  EXPECT_LE(relayed() - before, 12u);
}

// With keep-alive set to 0 and no streams, nothing crosses after the handshake, and both ends must
// close for idleness.
TEST_F(QuicTransportTest, QuicIdleTimeoutClosesASilentConnection) {
  QuicConfig config;
  config.max_idle_timeout = std::chrono::milliseconds(300);
  config.keep_alive_interval = std::chrono::milliseconds(0);
  start(config, config);
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  auto causes = worker.run([&, outbound = outbound, inbound = inbound]() -> asio::awaitable<std::pair<CloseCause, CloseCause>> {
    // The ends are awaited one after the other. The second may be closed by then, and closed() has
    // to deliver the cause all the same.
    co_return std::pair{co_await outbound->closed(), co_await inbound->closed()};
  });
  EXPECT_EQ(causes.first.kind, CloseCause::Kind::IdleTimeout) << causes.first.description;
  EXPECT_EQ(causes.second.kind, CloseCause::Kind::IdleTimeout) << causes.second.description;
}

// The counterpart of the idle timeout test: the same 300 ms limit, but with a keep-alive every 100
// ms, which leaves room for a late one.
TEST_F(QuicTransportTest, KeepAliveHoldsAnIdleConnectionOpen) {
  QuicConfig config;
  config.max_idle_timeout = std::chrono::milliseconds(300);
  config.keep_alive_interval = std::chrono::milliseconds(100);
  start(config, config);
  auto [outbound, inbound] = connect();
  ASSERT_TRUE(outbound && inbound);
  // Several idle timeouts pass; a stream still works afterwards.
  auto echoed = worker.run([&, outbound = outbound, inbound = inbound]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    // 1200 ms is four idle timeouts, so a connection without working keep-alives would be gone.
    wait.expires_after(std::chrono::milliseconds(1200));
    co_await wait.async_wait(asio::use_awaitable);
    if (outbound->is_closed() || inbound->is_closed()) co_return false;
    asio::co_spawn(executor, test_support::serve_echo(inbound), asio::detached);
    co_return co_await echo_round_trip(outbound, rt::Bytes::copy_from("still here"));
  });
  EXPECT_TRUE(echoed);
}

// Streams that asked to send after the earlier ones (send_after_earlier_streams) go out one after the
// other; the others keep their share of the connection. Three streams of 512 kB, A, B and C, written at
// once in that order; C never asks. The receiver notes, as each stream's first bytes arrive, how much
// of A it has read: B waits for nearly all of A only when both asked, and C never waits for A.
TEST_F(QuicTransportTest, SequentialStreamsSendOneAfterTheOtherWhileOthersKeepTheirShare) {
  struct Case {
    bool a_sequential;
    bool b_sequential;
    bool b_waits_for_a;
  };
  constexpr Case CASES[] = {
      {true, true, true},
      {false, false, false},
      {true, false, false},  // B shares the connection with A
      {false, true, false},  // B is the earliest stream that asked, so it waits for none
  };
  static constexpr size_t SIZE = 512 * 1024;
  static constexpr size_t STREAMS = 3;
  start();
  for (const Case& c : CASES) {
    SCOPED_TRACE(::testing::Message() << "A sequential " << c.a_sequential << ", B sequential " << c.b_sequential);
    auto [outbound, inbound] = connect();
    ASSERT_TRUE(outbound && inbound);
    // For each stream (by the byte it carries, 0, 1, 2): the bytes of A read when its first bytes came.
    auto a_read_at_start = worker.run([&, outbound = outbound, inbound = inbound]() -> asio::awaitable<std::vector<size_t>> {
      auto executor = co_await asio::this_coro::executor;
      const bool sequential[STREAMS] = {c.a_sequential, c.b_sequential, false};
      for (uint8_t i = 0; i < STREAMS; ++i) {
        auto stream = co_await outbound->open_stream();
        if (!stream) co_return std::vector<size_t>{};
        if (sequential[i]) (*stream)->send_after_earlier_streams();
        asio::co_spawn(
            executor,
            [stream = std::move(*stream), i]() mutable -> asio::awaitable<void> {
              if (!co_await stream->write(rt::Bytes::adopt(std::vector<uint8_t>(SIZE, i)))) co_return;
              stream->close_write();
              co_await stream->read_some();  // kept until the peer ends it
            },
            asio::detached);
      }
      auto read = std::make_shared<std::vector<size_t>>(STREAMS, 0);
      auto at_start = std::make_shared<std::vector<size_t>>(STREAMS, SIZE + 1);
      auto ended = std::make_shared<size_t>(0);
      for (size_t n = 0; n < STREAMS; ++n) {
        auto accepted = co_await inbound->accept_stream();
        if (!accepted) co_return std::vector<size_t>{};
        asio::co_spawn(
            executor,
            [stream = std::move(*accepted), read, at_start, ended]() mutable -> asio::awaitable<void> {
              size_t index = STREAMS;
              for (;;) {
                auto chunk = co_await stream->read_some();
                if (!chunk || chunk->empty()) break;
                if (index == STREAMS) {
                  index = chunk->span()[0];
                  if (index >= STREAMS) break;
                  (*at_start)[index] = (*read)[0];
                }
                (*read)[index] += chunk->size();
              }
              stream->close_write();
              ++*ended;
            },
            asio::detached);
      }
      asio::steady_timer poll(executor);
      for (int i = 0; i < 2000 && *ended < STREAMS; ++i) {
        poll.expires_after(std::chrono::milliseconds(5));
        co_await poll.async_wait(asio::use_awaitable);
      }
      if (*read != std::vector<size_t>(STREAMS, SIZE)) co_return std::vector<size_t>{};
      co_return *at_start;
    });
    ASSERT_EQ(a_read_at_start.size(), STREAMS) << "every stream arrived whole";
    // Half of A: far more than round robin lets A send before B's first packet, far less than what
    // is left of A once the receiver's last read of it before B's bytes is counted.
    EXPECT_EQ(a_read_at_start[1] >= SIZE / 2, c.b_waits_for_a) << "A read when B began: " << a_read_at_start[1];
    EXPECT_LT(a_read_at_start[2], SIZE / 2) << "C waited for A";
  }
}

// The congestion gauge shows what crossed: a bulk transfer through a slow line fills the sender's
// congestion window, and the delivery rate it measured is the line's, not loopback's.
TEST_F(QuicTransportTest, CongestionGaugeShowsABottleneckedTransfer) {
  start();
  constexpr double LINE_MBIT = 8;
  auto [relay, outbound, inbound] = connect_through_relay(relay::LinkConfig{.rate_mbit = LINE_MBIT});
  ASSERT_TRUE(relay && outbound && inbound);
  auto sender_gauge = outbound->congestion();
  ASSERT_NE(sender_gauge, nullptr);
  ASSERT_NE(inbound->congestion(), nullptr);
  const uint64_t full_before = sender_gauge->read().window_full_sends;

  const auto data = pattern(2 << 20, 5);
  const auto digest = worker.run([&, sender = outbound, receiver = inbound]() {
    return testing::transfer_and_digest(sender, receiver, data, 64 * 1024);
  });
  EXPECT_EQ(digest, testing::sha256(data.span()));

  const CongestionSample sample = worker.call([&] { return sender_gauge->read(); });
  EXPECT_GT(sample.window_full_sends, full_before) << "the line, not the writer, held the sending back";
  EXPECT_GT(sample.congestion_window_bytes, 0u);
  EXPECT_GT(sample.smoothed_rtt.count(), 0);
  EXPECT_GT(sample.delivery_rate_bytes_per_second, 0u);
  // Generous: a rate sample spans a few packets, whose spacing the relay's timer only approximates.
  EXPECT_LT(sample.delivery_rate_bytes_per_second, static_cast<uint64_t>(LINE_MBIT * 1e6 / 8 * 2));
}

TEST_F(QuicTransportTest, ABacklogOfDatagramsIsAcknowledgedWhileItIsRead) {
  // Nothing but acknowledgements may leave the listener while they are counted.
  QuicConfig quiet;
  quiet.keep_alive_interval = std::chrono::milliseconds(0);
  start(quiet, quiet);
  auto [relay_thread, sender, receiver] = connect_through_relay();
  ASSERT_TRUE(relay_thread && sender && receiver);
  auto& relay = *relay_thread;
  auto gauge = sender->congestion();
  ASSERT_NE(gauge, nullptr);

  // Slow start opens the sender's window well past what the backlog below needs.
  const auto warm_up = pattern(1 << 20, 9);
  const auto digest = worker.run([&]() { return testing::transfer_and_digest(sender, receiver, warm_up, 64 * 1024); });
  ASSERT_EQ(digest, testing::sha256(warm_up.span()));
  ASSERT_TRUE(test_support::eventually([&] { return worker.call([&] { return gauge->read().bytes_in_flight == 0; }); }));
  auto stream = worker.run([&]() { return sender->open_stream(); });
  ASSERT_TRUE(stream.has_value());

  // The sender writes one window's worth and the worker stops right after sending it, so that all of
  // it waits in the listener's socket, to be read at once.
  struct Counts {
    uint64_t dialer = 0;
    uint64_t listener = 0;
  };
  const auto sent = [&] {
    return Counts{dialer.transport->endpoint_stats().send_datagrams, listener.transport->endpoint_stats().send_datagrams};
  };
  const uint64_t forwarded_before = relay.counters(relay::Direction::ToServer).forwarded;
  const Counts before = worker.call(sent);
  std::promise<Counts> stopped;
  std::promise<void> resume;
  auto resumed = resume.get_future();
  worker.call([&] {
    asio::co_spawn(
        worker.executor(),
        [&]() -> asio::awaitable<void> {
          (void)co_await (*stream)->write(pattern(32 * 1024, 4));
          // Queued as many rounds as the flush that the write scheduled, so it runs after that flush.
          for (int round = 0; round < FLUSH_QUEUE_ROUNDS; ++round) {
            co_await asio::post(worker.executor(), asio::use_awaitable);
          }
          stopped.set_value(sent());
          resumed.wait_for(testing::DEADLINE);
        },
        asio::detached);
    return 0;
  });
  const Counts at_stop = stopped.get_future().get();
  const uint64_t backlog = at_stop.dialer - before.dialer;
  const bool waiting = backlog > EARLY_ANSWER_DATAGRAMS && test_support::eventually([&] {
    return relay.counters(relay::Direction::ToServer).forwarded >= forwarded_before + backlog;
  });
  // The worker goes on before any assertion can end the test under it.
  resume.set_value();
  ASSERT_GT(backlog, EARLY_ANSWER_DATAGRAMS) << "the window did not take the whole write";
  ASSERT_TRUE(waiting) << "the relay did not pass the backlog on";

  // One send after the whole read would be one acknowledgement; the peer gets one after the first
  // EARLY_ANSWER_DATAGRAMS datagrams and one for the rest.
  constexpr uint64_t expected = 2;
  EXPECT_TRUE(test_support::eventually(
      [&] { return worker.call(sent).listener - at_stop.listener >= expected; }, std::chrono::seconds(5)))
      << worker.call(sent).listener - at_stop.listener << " datagrams answered a backlog of " << backlog;
  // The stream's handle belongs to the worker's thread, which is still running the connection.
  worker.call([&] {
    stream->reset();
    return 0;
  });
}

}  // namespace
}  // namespace netstack::quic
