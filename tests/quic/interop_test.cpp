// Our QUIC transport against the real js-libp2p peer (tests/interop/quic_peer.mjs): the handshake
// completes both ways with the right peer ids (also through a Retry), and our stateless reset ends the
// peer's connection to our former self. Skipped when node or the installed peer is missing.
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "tests/quic/harness.h"
#include "tests/support/js_peer.h"
#include "tests/support/relay_thread.h"

namespace netstack::quic {
namespace {

using testing::EventLog;
using testing::Worker;

class QuicInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test_support::JsPeer::unavailable("@chainsafe/libp2p-quic")) GTEST_SKIP() << *reason;
    auto started = test_support::JsPeer::start("quic_peer.mjs");
    ASSERT_TRUE(started.has_value()) << started.error();
    peer = std::move(*started);
    ready = peer->next("ready");
    ASSERT_TRUE(ready.has_value());
    js_peer = *PeerId::from_base58((*ready)["peer"].get<std::string>());
    js_address = *Multiaddr::parse((*ready)["addrs"][0].get<std::string>());
    worker.call([&] {
      transport = std::move(*QuicTransport::create(worker.executor(), key));
      transport->set_listener_events(events.sink());
      return 0;
    });
  }
  void TearDown() override {
    worker.call([&] {
      transport.reset();
      return 0;
    });
  }

  Worker worker;
  EventLog events;
  std::unique_ptr<test_support::JsPeer> peer;
  std::optional<nlohmann::json> ready;
  Keypair key = Keypair::generate();
  std::unique_ptr<QuicTransport> transport;
  std::optional<PeerId> js_peer;
  Multiaddr js_address;
};

TEST_F(QuicInteropTest, WeDialTheJsPeer) {
  auto connection = worker.run([&]() { return transport->dial(js_address, std::nullopt); });
  ASSERT_TRUE(connection.has_value()) << describe(connection.error());
  EXPECT_TRUE(worker.call([&] { return (*connection)->remote_peer() == *js_peer; }));
  auto seen = peer->next("connected");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["peer"], PeerId::from_public_key(key.public_key()).to_base58());

  // The js peer proves its identity: a dial that expects someone else fails.
  const auto stranger = PeerId::from_public_key(Keypair::generate().public_key());
  auto refused = worker.run([&]() { return transport->dial(js_address.without_peer_id(), stranger); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DialFailure::Kind::PeerIdMismatch) << describe(refused.error());
}

TEST_F(QuicInteropTest, TheJsPeerDialsUs) {
  struct Case {
    const char* name;
    size_t retry_threshold;
    bool expect_retry;
  };
  const Case cases[] = {
      {"straight handshake", 64, false},
      {"through a Retry", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh identity per case, so the js peer cannot reuse the connection of an earlier case.
    const auto ours_key = Keypair::generate();
    const auto ours = PeerId::from_public_key(ours_key.public_key());
    EventLog log;
    QuicConfig config;
    config.retry_threshold = c.retry_threshold;
    worker.call([&] {
      transport = std::move(*QuicTransport::create(worker.executor(), ours_key, config));
      transport->set_listener_events(log.sink());
      return 0;
    });
    auto id = worker.call([&] { return transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
    ASSERT_TRUE(id.has_value());
    auto bound = log.take<NewListenAddress>();
    ASSERT_TRUE(bound.has_value());
    peer->send("dial " + bound->address.with(P2p{ours}).to_string());
    // Transport level only: protocol negotiation needs the swarm, the QUIC and TLS handshake does not.
    auto established = log.take<IncomingEstablished>();
    ASSERT_TRUE(established.has_value());
    EXPECT_TRUE(worker.call([&] { return established->connection->remote_peer() == *js_peer; }));
    EXPECT_EQ(log.count<IncomingFailed>(), 0u);
    const auto retries = worker.call([&] { return transport->endpoint_stats().retries_sent; });
    EXPECT_EQ(retries > 0, c.expect_retry) << retries;
    // The transport reports into this case's log: it must not outlive it.
    worker.call([&] {
      transport.reset();
      return 0;
    });
  }
}

TEST_F(QuicInteropTest, AfterOurRestartTheJsPeerIsResetAndReconnects) {
  // The js peer reaches us through a relay, so our old self's CONNECTION_CLOSE can be lost on the way.
  const auto ours = PeerId::from_public_key(key.public_key());
  auto start_listener = [&](uint16_t port) {
    worker.call([&] {
      transport = std::move(*QuicTransport::create(worker.executor(), key));
      transport->set_listener_events(events.sink());
      return transport->listen(make_quic_address({127, 0, 0, 1}, port));
    });
    return events.take<NewListenAddress>();
  };
  auto bound = start_listener(0);
  ASSERT_TRUE(bound.has_value());
  const uint16_t port = parse_quic_address(bound->address)->port;
  auto relay_started = test_support::RelayThread::start(port);
  ASSERT_TRUE(relay_started) << relay_started.error();
  auto& relay = **relay_started;
  const auto via_relay = testing::through(relay, ours);
  peer->send("dial " + via_relay.to_string());
  ASSERT_TRUE(events.take<IncomingEstablished>().has_value());
  ASSERT_TRUE(peer->next("dialed").has_value());

  relay.set_cut(true);
  worker.call([&] {
    transport.reset();
    return 0;
  });
  ASSERT_TRUE(relay.wait_for_drop_toward_client(std::chrono::seconds(10))) << "our close never reached the relay";
  ASSERT_TRUE(start_listener(port).has_value());
  relay.set_cut(false);

  // The ping goes out on the old connection, which our new self answers with a stateless reset
  // (seen here: the ping fails within a second; with resets switched off it took the peer's 10 s
  // idle timeout). A datagram the peer still retransmits from the cut may draw the reset first; the
  // ping then opens a new connection and succeeds.
  peer->send("ping " + via_relay.to_string());
  ASSERT_TRUE(peer->next_of({"ping-error", "ping"}).has_value());
  EXPECT_GE(worker.call([&] { return transport->endpoint_stats().stateless_resets_sent; }), 1u);
  // A new dial then makes a new connection to our new self. Right after the reset the peer may still
  // count the old connection as open and hand it out for the dial; it is gone a moment later.
  std::optional<IncomingEstablished> reconnected;
  for (int attempt = 0; attempt < 5 && !reconnected; ++attempt) {
    peer->send("dial " + via_relay.to_string());
    const auto answer = peer->next_of({"dialed", "dial-error"});
    ASSERT_TRUE(answer.has_value()) << "the peer did not answer the dial";
    reconnected = events.take<IncomingEstablished>([](const IncomingEstablished&) { return true; },
                                                   std::chrono::seconds(3));
  }
  EXPECT_TRUE(reconnected.has_value()) << "the peer never made a new connection to our new self";
}

}  // namespace
}  // namespace netstack::quic
