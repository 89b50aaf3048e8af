// Faulty and hostile peers against our QUIC transport: bad certificates both ways, a client without a
// certificate, garbage datagrams, forged tokens and Initial floods, unknown versions, lost connection
// state (stateless resets), a silent address or path, a lossy, duplicating, reordering path, and
// peers that make us hold unread data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "netstack/quic/quic_connection.h"
#include "netstack/quic/static_keys.h"
#include "netstack/tls/testing/test_certificates.h"
#include "tests/quic/bulk_transfer.h"
#include "tests/quic/client_initial.h"
#include "tests/quic/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_thread.h"
#include "tests/support/stream_echo.h"
#include "tests/support/udp_socket.h"

namespace netstack::quic {
namespace {

using test_support::UdpSocket;
using testing::EventLog;
using testing::Worker;

// The address that reaches the server with `server_key` through `relay`.
Multiaddr through(const test_support::RelayThread& relay, const Keypair& server_key) {
  return testing::through(relay, PeerId::from_public_key(server_key.public_key()));
}

std::shared_ptr<const tls::CertifiedKey> load(const tls::testing::TestCertificate& made) {
  auto loaded = tls::CertifiedKey::from_der(made.certificate_der, made.private_key_der);
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : nullptr;
}

class QuicHostileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    worker.call([&] {
      transports.clear();
      return 0;
    });
  }

  // A transport on the worker; `certificate` replaces the one made from `key` when set.
  QuicTransport& make(const Keypair& key, std::shared_ptr<const tls::CertifiedKey> certificate = nullptr,
                      QuicConfig config = {}) {
    return *worker.call([&] {
      std::unique_ptr<QuicTransport> transport;
      if (certificate) {
        transport = std::make_unique<QuicTransport>(worker.executor(), PeerId::from_public_key(key.public_key()),
                                                    certificate, config);
      } else {
        transport = std::move(*QuicTransport::create(worker.executor(), key, config));
      }
      transport->set_listener_events(events.sink());
      transports.push_back(std::move(transport));
      return transports.back().get();
    });
  }

  Multiaddr listen(QuicTransport& transport) {
    auto id = worker.call([&] { return transport.listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
    EXPECT_TRUE(id.has_value());
    return worker.call([&] { return transport.listen_addresses(*id).front(); });
  }

  rt::Expected<std::shared_ptr<Connection>, DialFailure> dial(QuicTransport& from, const Multiaddr& to) {
    return worker.run([&]() { return from.dial(to, std::nullopt); });
  }

  // A new server with `server_key`, listening behind a relay that applies `impairments`.
  std::unique_ptr<test_support::RelayThread> relayed_server(const Keypair& server_key,
                                                            relay::ImpairmentConfig impairments = {}) {
    auto& server = make(server_key);
    auto relay = test_support::RelayThread::start(parse_quic_address(listen(server))->port, impairments);
    EXPECT_TRUE(relay) << (relay ? "" : relay.error());
    return relay ? std::move(*relay) : nullptr;
  }

  // A connection from a new client transport to `server` at `address`: the client's side and ours.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<QuicConnection>> connect(const Multiaddr& address) {
    auto& client = make(Keypair::generate());
    auto outbound = dial(client, address);
    EXPECT_TRUE(outbound.has_value()) << describe(outbound.error());
    auto inbound = events.take<IncomingEstablished>();
    EXPECT_TRUE(inbound.has_value());
    if (!outbound || !inbound) return {};
    return {*outbound, std::dynamic_pointer_cast<QuicConnection>(inbound->connection)};
  }

  Worker worker;
  EventLog events;
  std::vector<std::unique_ptr<QuicTransport>> transports;
};

// Opens a stream on `connection`, writes `size` bytes of `fill` and, when `end` is set, ends it.
asio::awaitable<std::unique_ptr<Stream>> send_on_new_stream(std::shared_ptr<Connection> connection, size_t size,
                                                            uint8_t fill, bool end) {
  auto stream = co_await connection->open_stream();
  if (!stream) co_return nullptr;
  if (!co_await (*stream)->write(rt::Bytes::adopt(std::vector<uint8_t>(size, fill)))) co_return nullptr;
  if (end) (*stream)->close_write();
  co_return std::move(*stream);
}

struct FaultyCertificate {
  const char* name;
  tls::testing::TestCertificateOptions options;
  tls::CertificateError error;
};
std::vector<FaultyCertificate> faulty_certificates() {
  static const Keypair impostor = Keypair::generate();
  const time_t now = std::time(nullptr);
  return {
      {"no libp2p extension", {.with_extension = false}, tls::CertificateError::MissingExtension},
      {"extension signed by another host key", {.extension_signer = &impostor},
       tls::CertificateError::BadHostSignature},
      {"unknown critical extension", {.unknown_critical_extension = true},
       tls::CertificateError::UnknownCriticalExtension},
      {"expired", {.not_before = now - 7200, .not_after = now - 3600}, tls::CertificateError::Expired},
  };
}

TEST_F(QuicHostileTest, ServerWithAFaultyCertificateNeverGetsAConnection) {
  const auto client_key = Keypair::generate();
  auto& client = make(client_key);
  for (const auto& c : faulty_certificates()) {
    SCOPED_TRACE(c.name);
    const auto server_key = Keypair::generate();
    auto& server = make(server_key, load(tls::testing::make_test_certificate(server_key, c.options)));
    const auto address = listen(server).with(P2p{PeerId::from_public_key(server_key.public_key())});
    auto result = dial(client, address);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DialFailure::Kind::Certificate) << describe(result.error());
    ASSERT_TRUE(result.error().cause.has_value());
    EXPECT_EQ(result.error().cause->message(), tls::describe(c.error));
  }
  EXPECT_EQ(events.count<IncomingEstablished>(), 0u);
}

TEST_F(QuicHostileTest, ClientWithAFaultyOrNoCertificateIsRefused) {
  const auto server_key = Keypair::generate();
  auto& server = make(server_key);
  const auto address = listen(server).with(P2p{PeerId::from_public_key(server_key.public_key())});
  struct Case {
    const char* name;
    std::shared_ptr<const tls::CertifiedKey> certificate;
  };
  const auto client_key = Keypair::generate();
  std::vector<Case> cases = {{"no certificate at all", tls::CertifiedKey::without_certificate()}};
  for (const auto& faulty : faulty_certificates()) {
    cases.push_back({faulty.name, load(tls::testing::make_test_certificate(client_key, faulty.options))});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& client = make(client_key, c.certificate);
    auto result = dial(client, address);
    EXPECT_FALSE(result.has_value());
    auto failed = events.take<IncomingFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->error.empty());
  }
  EXPECT_EQ(events.count<IncomingEstablished>(), 0u);
}

TEST_F(QuicHostileTest, GarbageDatagramsDoNotDisturbTheListener) {
  const auto server_key = Keypair::generate();
  auto& server = make(server_key);
  const auto address = listen(server);
  const auto parts = parse_quic_address(address);
  ASSERT_TRUE(parts.has_value());

  std::mt19937 random(7);
  auto bytes = [&](size_t size, std::vector<uint8_t> prefix) {
    prefix.resize(std::max(size, prefix.size()));
    for (size_t i = 0; i < size; ++i) {
      if (i >= 7) prefix[i] = static_cast<uint8_t>(random());
    }
    return prefix;
  };
  const std::vector<std::vector<uint8_t>> garbage = {
      {},
      {0x00},
      bytes(1200, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      // Short header with an unknown connection id.
      bytes(60, {0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}),
      // Long header, unknown version (would need version negotiation).
      bytes(1200, {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 0x08, 0x01}),
      // Long header "Initial" of version 1 that is too short to be one.
      bytes(50, {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 0x01}),
      bytes(2000, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
  };
  {
    UdpSocket raw;
    ASSERT_NE(raw.port(), 0);
    for (int round = 0; round < 20; ++round) {
      for (const auto& datagram : garbage) raw.send_to(parts->port, datagram);
    }
  }

  // A real client still gets through.
  const auto client_key = Keypair::generate();
  auto& client = make(client_key);
  auto result = dial(client, address.with(P2p{PeerId::from_public_key(server_key.public_key())}));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_GT(worker.call([&] { return server.endpoint_stats().dropped; }), 0u);
}

// The long-header packet type bits (RFC 9000 17.2): 0 Initial, 3 Retry.
int long_header_type(const std::vector<uint8_t>& packet) {
  if (packet.empty() || !(packet[0] & 0x80)) return -1;
  return (packet[0] >> 4) & 0x03;
}

TEST_F(QuicHostileTest, InitialsAreAdmittedRetriedOrRefusedByTheirToken) {
  const auto client_key = Keypair::generate();
  const auto client_certificate = *tls::CertifiedKey::generate(client_key);
  std::vector<uint8_t> forged(60);
  gnutls_rnd(GNUTLS_RND_NONCE, forged.data(), forged.size());
  forged[0] = 0xb6;  // looks like one of our Retry tokens, but is not sealed with our key
  std::vector<uint8_t> foreign = forged;
  foreign[0] = 0x36;  // some other kind of token (e.g. another server's NEW_TOKEN): ignored

  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    size_t retry_threshold;
    int reply_type;  // long-header type of the answer
    size_t half_open_peak;
    uint64_t retries_sent;
  };
  const Case cases[] = {
      {"no token below the threshold is admitted", {}, 64, 0, 1, 0},
      {"no token at the threshold gets a Retry", {}, 0, 3, 0, 1},
      {"a forged Retry token is refused with an Initial close", forged, 0, 0, 0, 0},
      {"a foreign token counts as none", foreign, 0, 3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicConfig config;
    config.retry_threshold = c.retry_threshold;
    const auto server_key = Keypair::generate();
    auto& server = make(server_key, nullptr, config);
    const auto port = parse_quic_address(listen(server))->port;
    const auto initial = testing::make_client_initial(*client_certificate, c.token);
    ASSERT_GE(initial.size(), 1200u);
    UdpSocket raw;
    raw.send_to(port, initial);
    auto reply = raw.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(long_header_type(*reply), c.reply_type);
    const auto stats = worker.call([&] { return server.endpoint_stats(); });
    EXPECT_EQ(stats.half_open_peak, c.half_open_peak);
    EXPECT_EQ(stats.retries_sent, c.retries_sent);
  }
}

TEST_F(QuicHostileTest, InitialFloodStaysWithinTheHalfOpenLimits) {
  const auto flood_key = Keypair::generate();
  const auto flood_certificate = *tls::CertifiedKey::generate(flood_key);
  // Distinct Initials from throwaway clients; all of them come from one socket that never answers.
  std::vector<std::vector<uint8_t>> initials(2000);
  for (auto& initial : initials) {
    initial = testing::make_client_initial(*flood_certificate);
    ASSERT_FALSE(initial.empty());
  }

  struct Case {
    const char* name;
    size_t retry_threshold;
    size_t max_half_open;
    size_t expected_peak;  // the limit that holds the flood back
    bool genuine_client;   // a real client dials while the flood goes on
  };
  const Case cases[] = {
      // The genuine client passes its Retry and may be the one handshake above the threshold.
      {"Retry above the threshold", 16, 64, 16, true},
      {"hard cap without Retry", SIZE_MAX, 32, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicConfig config;
    config.retry_threshold = c.retry_threshold;
    config.max_half_open = c.max_half_open;
    const auto server_key = Keypair::generate();
    auto& server = make(server_key, nullptr, config);
    const auto address = listen(server);
    const auto port = parse_quic_address(address)->port;

    // With a client the flood goes on until the client is done; without one, a pass is enough to meet
    // the limit. At most UNANSWERED Initials are on their way at once: every reply (or a silence, when
    // the server drops them) lets more go, so the flood runs at the server's own pace and never buries
    // the client's datagrams in a full socket queue, however slow the machine.
    constexpr size_t UNANSWERED = 64;
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    const size_t max_sent = c.genuine_client ? SIZE_MAX : initials.size();
    std::thread flood([&] {
      UdpSocket raw;
      size_t unanswered = 0;
      for (size_t i = 0; !stop && i < max_sent; ++i) {
        while (unanswered >= UNANSWERED && !stop) {
          unanswered = raw.receive(std::chrono::milliseconds(50)) ? unanswered - 1 : 0;
        }
        raw.send_to(port, initials[i % initials.size()]);
        ++unanswered;
        sent.fetch_add(1);
        sent.notify_all();
      }
    });
    if (c.genuine_client) {
      // The client dials into a flood that has gone through every Initial once.
      for (size_t seen = sent; seen < initials.size(); seen = sent) sent.wait(seen);
      const size_t sent_before_dial = sent;
      const auto client_key = Keypair::generate();
      auto& client = make(client_key);
      auto result = dial(client, address.with(P2p{PeerId::from_public_key(server_key.public_key())}));
      EXPECT_TRUE(result.has_value()) << describe(result.error());
      EXPECT_GT(sent.load(), sent_before_dial) << "the flood ended before the client connected";
      stop = true;
    }
    flood.join();

    // The worker may still be reading the flood: wait until it met the limit, or its deadline.
    EndpointStats stats;
    test_support::eventually([&] {
      stats = worker.call([&] { return server.endpoint_stats(); });
      const bool held_back = stats.retries_sent > 0 || stats.dropped > 0;
      return stats.half_open_peak >= c.expected_peak && held_back;
    }, std::chrono::seconds(10));
    EXPECT_GE(stats.half_open_peak, c.expected_peak);
    EXPECT_LE(stats.half_open_peak, c.expected_peak + (c.genuine_client ? 1 : 0));
    if (c.retry_threshold < c.max_half_open) {
      EXPECT_GT(stats.retries_sent, 0u);
    } else {
      EXPECT_EQ(stats.retries_sent, 0u);
      EXPECT_GT(stats.dropped, 0u);
    }
  }
}

// A long-header datagram of `size` bytes for `version` with 8-byte connection ids, zero-padded.
std::vector<uint8_t> long_header_datagram(uint32_t version, uint8_t dcid_byte, uint8_t scid_byte, size_t size) {
  std::vector<uint8_t> datagram = {0xc3,
                                   static_cast<uint8_t>(version >> 24),
                                   static_cast<uint8_t>(version >> 16),
                                   static_cast<uint8_t>(version >> 8),
                                   static_cast<uint8_t>(version),
                                   8};
  datagram.insert(datagram.end(), 8, dcid_byte);
  datagram.push_back(8);
  datagram.insert(datagram.end(), 8, scid_byte);
  datagram.resize(size, 0);
  return datagram;
}

uint32_t read_u32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

TEST_F(QuicHostileTest, UnknownVersionsGetAVersionNegotiationOnlyInFullSizeDatagrams) {
  const auto server_key = Keypair::generate();
  auto& server = make(server_key);
  const auto port = parse_quic_address(listen(server))->port;
  struct Case {
    const char* name;
    uint32_t version;
    size_t size;
    bool answered;
  };
  const Case cases[] = {
      {"unknown version, 1200 bytes", 0x1a2a3a4a, 1200, true},
      {"reserved version, 1472 bytes", 0x0a0a0a0a, 1472, true},
      {"unknown version, 1199 bytes", 0x1a2a3a4a, 1199, false},
      {"unknown version, 40 bytes", 0xfaceb00c, 40, false},
  };
  // Each case's ids carry its index; a last answered probe tells when every answer had its chance.
  UdpSocket raw;
  for (size_t i = 0; i < std::size(cases); ++i) {
    raw.send_to(port, long_header_datagram(cases[i].version, static_cast<uint8_t>(0x10 + i),
                                           static_cast<uint8_t>(0x20 + i), cases[i].size));
  }
  constexpr uint8_t PROBE = 0x7f;
  raw.send_to(port, long_header_datagram(0x1a2a3a4a, PROBE, PROBE, 1200));

  std::map<uint8_t, std::vector<uint8_t>> answers;  // by the echoed source id of the datagram
  for (;;) {
    auto reply = raw.receive();
    ASSERT_TRUE(reply.has_value()) << "the probe got no Version Negotiation";
    ASSERT_GE(reply->size(), 7u + 8 + 8 + 4);
    // RFC 9000 17.2.1: long header, version 0, ids swapped, then the supported versions.
    EXPECT_TRUE((*reply)[0] & 0x80);
    EXPECT_EQ(read_u32(reply->data() + 1), 0u);
    ASSERT_EQ((*reply)[5], 8);
    ASSERT_EQ((*reply)[14], 8);
    const uint8_t echoed_scid = (*reply)[6];
    EXPECT_EQ((*reply)[15], echoed_scid == PROBE ? PROBE : echoed_scid - 0x10);
    if (echoed_scid == PROBE) break;
    answers[echoed_scid] = *reply;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto found = answers.find(static_cast<uint8_t>(0x20 + i));
    ASSERT_EQ(found != answers.end(), cases[i].answered);
    if (found == answers.end()) continue;
    const auto& reply = found->second;
    EXPECT_LT(reply.size(), cases[i].size);
    ASSERT_EQ((reply.size() - 23) % 4, 0u);
    std::vector<uint32_t> versions;
    for (size_t at = 23; at < reply.size(); at += 4) versions.push_back(read_u32(reply.data() + at));
    EXPECT_NE(std::find(versions.begin(), versions.end(), 1u), versions.end());
    EXPECT_EQ(std::find(versions.begin(), versions.end(), cases[i].version), versions.end());
  }
  EXPECT_EQ(worker.call([&] { return server.endpoint_stats().version_negotiations_sent; }), 3u);
}

TEST_F(QuicHostileTest, ARestartedServerResetsTheConnectionsOfItsFormerSelf) {
  struct Case {
    const char* name;
    bool same_identity;
    std::chrono::milliseconds client_idle_timeout;
    CloseCause::Kind kind;
    std::string description_part;
    bool client_closes = false;  // the client's first word after the restart is its CONNECTION_CLOSE
  };
  const Case cases[] = {
      {"same identity: the client learns at once", true, std::chrono::seconds(20), CloseCause::Kind::RemoteClose,
       "stateless reset"},
      // Another node's token does not match: the client ignores the reset and times out.
      {"another identity: the reset is ignored", false, std::chrono::milliseconds(1000),
       CloseCause::Kind::IdleTimeout, "idle timeout"},
      // The reset answers the close; the closing client must not repeat its close to it (which would
      // draw reset after reset).
      {"same identity, the client closes: a reset ends its closing", true, std::chrono::seconds(20),
       CloseCause::Kind::LocalClose, "closed locally", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server_key = Keypair::generate();
    auto start_server = [&](const Keypair& key, uint16_t port) {
      return worker.call([&] {
        auto server = std::move(*QuicTransport::create(worker.executor(), key));
        auto listening = server->listen(make_quic_address({127, 0, 0, 1}, port));
        EXPECT_TRUE(listening.has_value());
        return server;
      });
    };
    auto server = start_server(server_key, 0);
    const auto port = worker.call([&] { return parse_quic_address(server->listen_addresses(1).front())->port; });
    auto relay_started = test_support::RelayThread::start(port);
    ASSERT_TRUE(relay_started) << relay_started.error();
    auto& relay = **relay_started;
    QuicConfig client_config;
    client_config.max_idle_timeout = c.client_idle_timeout;
    const auto client_key = Keypair::generate();
    auto& client = make(client_key, nullptr, client_config);
    auto connection = dial(client, through(relay, server_key));
    ASSERT_TRUE(connection.has_value()) << describe(connection.error());

    // The server dies without a word (its CONNECTION_CLOSE is lost) and comes back on the same port.
    relay.set_cut(true);
    worker.call([&] {
      server.reset();
      return 0;
    });
    // Its last words may still wait in the relay's socket: the line stays cut until they are gone.
    ASSERT_TRUE(relay.wait_for_drop_toward_client(std::chrono::seconds(10)))
        << "the server's close never reached the relay";
    const auto restarted_key = c.same_identity ? server_key : Keypair::generate();
    server = start_server(restarted_key, port);
    relay.set_cut(false);

    auto cause = worker.run([&, connection = *connection]() -> asio::awaitable<CloseCause> {
      if (c.client_closes) {
        connection->close(0);
      } else {
        auto stream = co_await connection->open_stream();
        if (stream) {
          auto text = rt::Bytes::copy_from("anyone there?");
          co_await (*stream)->write(std::move(text));
        }
      }
      co_return co_await connection->closed();
    });
    EXPECT_EQ(cause.kind, c.kind) << cause.description;
    EXPECT_NE(cause.description.find(c.description_part), std::string::npos) << cause.description;
    if (c.client_closes) {
      // Once the client let go of the connection, nothing more can come of it.
      auto quic = std::dynamic_pointer_cast<QuicConnection>(*connection);
      test_support::eventually([&] { return worker.call([&] { return quic->state(); }) == QuicConnection::State::Closed; },
                               std::chrono::seconds(10));
      // One reset per datagram the client still had on the way (its close, maybe a late ack), not
      // one per repeated close: repeating drew resets until the server's budget ran out (100).
      const auto resets = worker.call([&] { return server->endpoint_stats().stateless_resets_sent; });
      EXPECT_GE(resets, 1u);
      EXPECT_LE(resets, 3u);
    } else {
      EXPECT_GE(worker.call([&] { return server->endpoint_stats().stateless_resets_sent; }), 1u);
    }
    worker.call([&] {
      server.reset();
      return 0;
    });
  }
}

// A short-header datagram of `size` bytes for the (unknown) 18-byte connection id `id_byte` repeated.
std::vector<uint8_t> short_header_datagram(uint8_t id_byte, size_t size) {
  std::vector<uint8_t> datagram(size);
  gnutls_rnd(GNUTLS_RND_NONCE, datagram.data(), datagram.size());
  datagram[0] = 0x40 | (datagram[0] & 0x3f);
  for (size_t i = 1; i < std::min<size_t>(size, 19); ++i) datagram[i] = id_byte;
  return datagram;
}

// Replies to raw datagrams until the Version Negotiation that answers a final probe arrives, so the
// answers to everything sent before it had their chance without a fixed wait.
std::vector<std::vector<uint8_t>> answers_before_probe(const UdpSocket& raw, uint16_t port) {
  raw.send_to(port, long_header_datagram(0x1a2a3a4a, 0x7f, 0x7f, 1200));
  std::vector<std::vector<uint8_t>> answers;
  for (;;) {
    auto reply = raw.receive();
    if (!reply) {
      ADD_FAILURE() << "the probe got no answer";
      return answers;
    }
    if (reply->size() > 5 && (*reply)[0] & 0x80 && read_u32(reply->data() + 1) == 0) return answers;
    answers.push_back(std::move(*reply));
  }
}

TEST_F(QuicHostileTest, StatelessResetsAreSmallerThanTheirCauseAndCarryTheIdentityToken) {
  const auto server_key = Keypair::generate();
  auto& server = make(server_key);
  const auto port = parse_quic_address(listen(server))->port;
  const auto keys = StaticKeys::for_host(server_key);
  struct Case {
    const char* name;
    size_t size;
    bool answered;
    size_t min_reset;
    size_t max_reset;
  };
  const Case cases[] = {
      {"20 bytes: shorter than any reset", 20, false, 0, 0},
      {"38 bytes: too short to be a packet of ours", 38, false, 0, 0},
      {"39 bytes: one byte less", 39, true, 38, 38},
      {"43 bytes: one byte less", 43, true, 42, 42},
      {"44 bytes", 44, true, 43, 43},
      {"1200 bytes: small answer", 1200, true, 43, 64},
  };
  UdpSocket raw;
  std::map<std::string, size_t> case_by_token;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto datagram = short_header_datagram(static_cast<uint8_t>(0x30 + i), cases[i].size);
    raw.send_to(port, datagram);
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, datagram.data() + 1, std::min<size_t>(datagram.size() - 1, 18));
    std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    ASSERT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token.data(), keys->stateless_reset.data(),
                                                           keys->stateless_reset.size(), &dcid),
              0);
    case_by_token[std::string(token.begin(), token.end())] = i;
  }
  std::map<size_t, std::vector<uint8_t>> resets;
  for (auto& answer : answers_before_probe(raw, port)) {
    ASSERT_GE(answer.size(), 21u);
    const std::string tail(answer.end() - NGTCP2_STATELESS_RESET_TOKENLEN, answer.end());
    auto found = case_by_token.find(tail);
    ASSERT_NE(found, case_by_token.end()) << "a reset without the token of the id it answers";
    resets[found->second] = std::move(answer);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto found = resets.find(i);
    ASSERT_EQ(found != resets.end(), cases[i].answered);
    if (found == resets.end()) continue;
    EXPECT_EQ(found->second[0] & 0xc0, 0x40);  // looks like a short-header packet
    EXPECT_GE(found->second.size(), cases[i].min_reset);
    EXPECT_LE(found->second.size(), cases[i].max_reset);
  }
}

TEST_F(QuicHostileTest, StatelessResetsAreRateLimited) {
  QuicConfig config;
  config.max_stateless_resets_per_second = 10;
  const auto server_key = Keypair::generate();
  auto& server = make(server_key, nullptr, config);
  const auto port = parse_quic_address(listen(server))->port;
  UdpSocket raw;
  for (int i = 0; i < 200; ++i) raw.send_to(port, short_header_datagram(static_cast<uint8_t>(i), 100));
  const auto answers = answers_before_probe(raw, port);
  // The budget refills while the burst is read, so allow it to have grown a little.
  EXPECT_GE(answers.size(), 1u);
  EXPECT_LE(answers.size(), 20u);
  EXPECT_EQ(worker.call([&] { return server.endpoint_stats().stateless_resets_sent; }), answers.size());
}

// The destination connection ids of the long-header (handshake) datagrams `socket` holds: one per
// dial attempt.
std::set<std::vector<uint8_t>> initial_destination_ids(const UdpSocket& socket) {
  std::set<std::vector<uint8_t>> ids;
  while (auto datagram = socket.receive(std::chrono::milliseconds(200))) {
    const auto& bytes = *datagram;
    if (bytes.size() < 6 || !(bytes[0] & 0x80) || bytes.size() < 6u + bytes[5]) continue;
    ids.emplace(bytes.begin() + 6, bytes.begin() + 6 + bytes[5]);
  }
  return ids;
}

TEST_F(QuicHostileTest, SilentAddressTimesOutWithAClearErrorAfterFreshInitials) {
  struct Case {
    const char* name;
    std::chrono::milliseconds attempt_interval;
    size_t min_attempts;
    size_t max_attempts;
  };
  // 1500 ms of handshake time hold five 300 ms attempts; a loaded machine may manage fewer.
  const Case cases[] = {
      {"one attempt when restarts are off", std::chrono::milliseconds(0), 1, 1},
      {"a fresh Initial every attempt interval", std::chrono::milliseconds(300), 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UdpSocket silent;
    ASSERT_NE(silent.port(), 0);
    QuicConfig config;
    config.handshake_timeout = std::chrono::milliseconds(1500);
    config.dial_attempt_interval = c.attempt_interval;
    const auto key = Keypair::generate();
    auto& client = make(key, nullptr, config);
    const auto started = std::chrono::steady_clock::now();
    auto result = dial(client, make_quic_address({127, 0, 0, 1}, silent.port()));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DialFailure::Kind::TimedOut) << describe(result.error());
    EXPECT_NE(describe(result.error()).find("within 1500 ms"), std::string::npos) << describe(result.error());
    EXPECT_GE(waited, std::chrono::milliseconds(1450));
    const auto attempts = initial_destination_ids(silent).size();
    EXPECT_GE(attempts, c.min_attempts);
    EXPECT_LE(attempts, c.max_attempts);
  }
}

TEST_F(QuicHostileTest, DialReachesAServerThatComesBackMidDial) {
  const auto server_key = Keypair::generate();
  auto relay_thread = relayed_server(server_key);
  ASSERT_TRUE(relay_thread);
  auto& relay = *relay_thread;
  relay.set_cut(true);
  // Unaided, QUIC resends the Initial 1 s and 3 s after the first: none of them would pass.
  QuicConfig config;
  config.handshake_timeout = std::chrono::milliseconds(2500);
  config.dial_attempt_interval = std::chrono::milliseconds(200);
  const auto client_key = Keypair::generate();
  auto& client = make(client_key, nullptr, config);
  std::thread reconnect([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    relay.set_cut(false);
  });
  auto connection = dial(client, through(relay, server_key));
  reconnect.join();
  EXPECT_TRUE(connection.has_value()) << describe(connection.error());
}

TEST_F(QuicHostileTest, UnacknowledgedDataOnASilentPathClosesTheConnection) {
  const auto server_key = Keypair::generate();
  auto relay_thread = relayed_server(server_key);
  ASSERT_TRUE(relay_thread);
  auto& relay = *relay_thread;
  QuicConfig config;
  config.unacknowledged_timeout = std::chrono::milliseconds(400);
  config.keep_alive_interval = std::chrono::milliseconds(0);
  config.max_idle_timeout = std::chrono::seconds(20);
  const auto client_key = Keypair::generate();
  auto& client = make(client_key, nullptr, config);
  auto connection = dial(client, through(relay, server_key));
  ASSERT_TRUE(connection.has_value()) << describe(connection.error());

  // Silence with nothing to acknowledge is no reason to close.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_FALSE(worker.call([&] { return (*connection)->is_closed(); }));

  relay.set_cut(true);
  auto cause = worker.run([connection = *connection]() -> asio::awaitable<CloseCause> {
    auto stream = co_await connection->open_stream();
    if (stream) co_await (*stream)->write(rt::Bytes::copy_from("anyone there?"));
    co_return co_await connection->closed();
  });
  EXPECT_EQ(cause.kind, CloseCause::Kind::IdleTimeout) << cause.description;
  EXPECT_NE(cause.description.find("unacknowledged"), std::string::npos) << cause.description;
}

TEST_F(QuicHostileTest, BulkStreamCrossesALossyReorderingPathIntact) {
  const auto server_key = Keypair::generate();
  auto relay_thread = relayed_server(
      server_key, relay::ImpairmentConfig{.loss_percent = 3, .reorder_percent = 5, .duplicate_percent = 2, .seed = 42});
  ASSERT_TRUE(relay_thread);
  auto& relay = *relay_thread;
  const auto client_key = Keypair::generate();
  auto& client = make(client_key);
  auto outbound = dial(client, through(relay, server_key));
  ASSERT_TRUE(outbound.has_value()) << describe(outbound.error());
  auto inbound = events.take<IncomingEstablished>();
  ASSERT_TRUE(inbound.has_value());

  constexpr size_t SIZE = 8 << 20;
  std::vector<uint8_t> payload(SIZE);
  std::mt19937_64 random(9);
  for (auto& byte : payload) byte = static_cast<uint8_t>(random());
  const auto sent_hash = testing::sha256(payload);
  const auto data = rt::Bytes::adopt(std::move(payload));

  auto received_hash = worker.run([&, connection = *outbound, peer = inbound->connection] {
    return testing::transfer_and_digest(connection, peer, data, 64 * 1024);
  });
  EXPECT_EQ(received_hash, sent_hash);
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(relay.duplicated(), 0u);
  EXPECT_GT(relay.reordered(), 0u);
}

// A peer that drips single bytes on streams we do not read, between bulk data that we do read, must
// not make us hold more than those bytes: each drip once pinned a whole shared receive block, so the
// memory held grew with the peer's bandwidth and with how long it kept the streams open.
TEST_F(QuicHostileTest, DripsOnUnreadStreamsHoldOnlyTheirOwnBytes) {
  const auto server_key = Keypair::generate();
  auto& server = make(server_key);
  auto [outbound, quic] = connect(listen(server));
  ASSERT_TRUE(outbound && quic);
  constexpr size_t HELD_STREAMS = 100;
  constexpr size_t ROUNDS = 256;
  constexpr size_t BULK_CHUNK = 64 * 1024;  // 16 MiB in all, read as it arrives
  // The drips themselves are 25 KiB; the rest is room for the bulk stream's blocks between two reads.
  constexpr size_t HELD_LIMIT = 1 << 20;

  struct ServerSide {
    size_t bulk_read = 0;
    size_t peak_held = 0;
    bool bulk_ended = false;
    std::vector<std::unique_ptr<Stream>> unread;
  };
  auto side = std::make_shared<ServerSide>();
  // The coroutines take what they share as parameters, which live in their frames; captures would
  // live in the lambda objects, which the coroutines outlive.
  auto accept_held = [](auto quic, std::shared_ptr<ServerSide> side) -> asio::awaitable<void> {
    for (;;) {
      auto stream = co_await quic->accept_stream();
      if (!stream) co_return;
      side->unread.push_back(std::move(*stream));
    }
  };
  auto read_bulk = [accept_held](auto quic, std::shared_ptr<ServerSide> side) -> asio::awaitable<void> {
    // The client writes its bulk stream first, so it is the first to arrive.
    auto bulk = co_await quic->accept_stream();
    if (!bulk) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, accept_held(quic, side), asio::detached);
    for (;;) {
      auto data = co_await (*bulk)->read_some();
      side->peak_held = std::max(side->peak_held, quic->held_receive_bytes());
      if (!data || data->empty()) break;
      side->bulk_read += data->size();
    }
    side->bulk_ended = true;
  };
  worker.call([&, quic = quic] {
    asio::co_spawn(worker.executor(), read_bulk(quic, side), asio::detached);
    return 0;
  });

  // The client keeps its streams until the end, so that all it wrote goes out.
  std::vector<std::unique_ptr<Stream>> dripping;
  std::unique_ptr<Stream> bulk;
  const bool sent = worker.run([&, connection = outbound]() -> asio::awaitable<bool> {
    bulk = co_await send_on_new_stream(connection, BULK_CHUNK, 0x5a, false);
    if (!bulk) co_return false;
    for (size_t i = 0; i < HELD_STREAMS; ++i) {
      auto stream = co_await connection->open_stream();
      if (!stream) co_return false;
      dripping.push_back(std::move(*stream));
    }
    const auto chunk = rt::Bytes::adopt(std::vector<uint8_t>(BULK_CHUNK, 0x5a));
    const auto drip = rt::Bytes::copy_from("d");
    for (size_t round = 0; round < ROUNDS; ++round) {
      for (auto& stream : dripping) {
        if (!co_await stream->write(drip)) co_return false;
      }
      if (!co_await bulk->write(chunk)) co_return false;
    }
    for (auto& stream : dripping) stream->close_write();
    bulk->close_write();
    co_return true;
  });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(test_support::eventually([&] { return worker.call([&] { return side->bulk_ended; }); }));
  EXPECT_EQ(worker.call([&] { return side->bulk_read; }), (ROUNDS + 1) * BULK_CHUNK)
      << worker.call([&, quic = quic] { return quic->close_cause() ? quic->close_cause()->description : "open"; });
  EXPECT_LE(worker.call([&] { return side->peak_held; }), HELD_LIMIT);

  // Every drip is there, in full; once read, nothing is held any more.
  auto dripped = worker.run([&]() -> asio::awaitable<std::vector<size_t>> {
    std::vector<size_t> sizes;
    for (auto& stream : side->unread) {
      auto all = co_await test_support::read_all(*stream);
      sizes.push_back(all ? all->size() : 0);
    }
    co_return sizes;
  });
  EXPECT_EQ(dripped, std::vector<size_t>(HELD_STREAMS, ROUNDS));
  EXPECT_EQ(worker.call([&, quic = quic] {
    side->unread.clear();
    dripping.clear();
    bulk.reset();
    return quic->held_receive_bytes();
  }), 0u);
}

// A connection whose unread data reaches its budget gets no more connection credit: its peer waits,
// even on a stream we read, until the held data is read.
TEST_F(QuicHostileTest, ConnectionAtItsReceiveBudgetWaitsForCredit) {
  QuicConfig config;
  config.connection_receive_budget = 256 * 1024;
  config.connection_receive_window = 1 << 20;
  config.max_connection_receive_window = 1 << 20;
  const auto server_key = Keypair::generate();
  auto& server = make(server_key, nullptr, config);
  const auto address = listen(server);
  auto [outbound, quic] = connect(address);
  ASSERT_TRUE(outbound && quic);
  auto [probe, probe_side] = connect(address);
  ASSERT_TRUE(probe && probe_side);
  constexpr size_t HELD = 512 * 1024;
  constexpr size_t BULK = 2 << 20;
  testing::serve_echo_on(worker, probe_side);

  // The client keeps its streams until the end, so that all it wrote goes out.
  auto client_streams = std::make_shared<std::vector<std::unique_ptr<Stream>>>();
  auto held = worker.run([&, connection = outbound, quic = quic]() -> asio::awaitable<std::unique_ptr<Stream>> {
    client_streams->push_back(co_await send_on_new_stream(connection, HELD, 0x11, true));
    if (!client_streams->back()) co_return nullptr;
    auto stream = co_await quic->accept_stream();
    co_return stream ? std::move(*stream) : nullptr;
  });
  ASSERT_TRUE(held);
  ASSERT_TRUE(test_support::eventually(
      [&, quic = quic] { return worker.call([&] { return quic->held_receive_bytes() >= HELD; }); }));

  auto bulk_read = std::make_shared<size_t>(0);
  auto bulk_ended = std::make_shared<bool>(false);
  worker.call([&, connection = outbound, quic = quic] {
    asio::co_spawn(
        worker.executor(),
        [connection, client_streams]() -> asio::awaitable<void> {
          client_streams->push_back(co_await send_on_new_stream(connection, BULK, 0x22, true));
        },
        asio::detached);
    asio::co_spawn(
        worker.executor(),
        [quic, bulk_read, bulk_ended]() -> asio::awaitable<void> {
          auto stream = co_await quic->accept_stream();
          if (!stream) co_return;
          for (;;) {
            auto data = co_await (*stream)->read_some();
            if (!data || data->empty()) break;
            *bulk_read += data->size();
          }
          *bulk_ended = true;
        },
        asio::detached);
    return 0;
  });
  ASSERT_TRUE(test_support::eventually(
      [&, quic = quic] { return worker.call([&] { return quic->receive_credit_withheld(); }); }));
  // Many round trips later the bulk stream has not gone past the credit it had when the budget was
  // reached: the window less what the unread stream takes.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(worker.run([&, probe = probe] {
      return test_support::echo_round_trip(probe, rt::Bytes::copy_from("ping"));
    }));
  }
  EXPECT_LE(worker.call([&] { return *bulk_read; }), (1 << 20) - HELD);

  // Reading the held stream brings the connection under its budget and the credit back.
  auto all = worker.run([&] { return test_support::read_all(*held); });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), HELD);
  ASSERT_TRUE(test_support::eventually([&] { return worker.call([&] { return *bulk_ended; }); }));
  EXPECT_EQ(worker.call([&] { return *bulk_read; }), BULK);
  worker.call([&] {
    held.reset();
    client_streams->clear();
    return 0;
  });
}

// Past the node's budget, the stream holding the most is reset, on whichever connection it is; the
// others keep their data.
TEST_F(QuicHostileTest, NodeOverItsReceiveBudgetResetsTheLargestHolder) {
  QuicConfig config;
  config.node_receive_budget = 1 << 20;
  const auto server_key = Keypair::generate();
  auto& server = make(server_key, nullptr, config);
  const auto address = listen(server);
  struct Holder {
    const char* name;
    size_t size;
    bool kept;
  };
  const Holder holders[] = {{"small holder", 300 * 1024, true}, {"large holder", 900 * 1024, false}};
  std::vector<std::unique_ptr<Stream>> accepted;
  std::vector<std::unique_ptr<Stream>> sending;  // kept until the end, so that all they wrote goes out
  for (const auto& h : holders) {
    auto [outbound, quic] = connect(address);
    ASSERT_TRUE(outbound && quic);
    accepted.push_back(worker.run([&, connection = outbound, quic = quic]() -> asio::awaitable<std::unique_ptr<Stream>> {
      sending.push_back(co_await send_on_new_stream(connection, h.size, 0x33, true));
      if (!sending.back()) co_return nullptr;
      auto stream = co_await quic->accept_stream();
      co_return stream ? std::move(*stream) : nullptr;
    }));
    ASSERT_TRUE(accepted.back());
  }
  ASSERT_TRUE(test_support::eventually(
      [&] { return worker.call([&] { return server.receive_budget().streams_reset() > 0; }); }));
  EXPECT_EQ(worker.call([&] { return server.receive_budget().streams_reset(); }), 1u);
  EXPECT_LE(worker.call([&] { return server.receive_budget().held(); }), config.node_receive_budget);
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(holders[i].name);
    auto all = worker.run([&] { return test_support::read_all(*accepted[i]); });
    if (holders[i].kept) {
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(all->size(), holders[i].size);
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error(), StreamError::Reset);
    }
  }
  worker.call([&] {
    accepted.clear();
    sending.clear();
    return 0;
  });
}

}  // namespace
}  // namespace netstack::quic
