// Faulty and hostile peers against our QUIC transport: bad certificates both ways, a client without a
// certificate, garbage datagrams, a silent address, and a lossy, duplicating, reordering path.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <gnutls/crypto.h>

#include "netstack/tls/testing/test_certificates.h"
#include "tests/quic/echo_server.h"
#include "tests/quic/harness.h"
#include "tests/quic/udp_relay.h"

namespace netstack::quic {
namespace {

using testing::EventLog;
using testing::Worker;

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

  Worker worker;
  EventLog events;
  std::vector<std::unique_ptr<QuicTransport>> transports;
};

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
    EXPECT_NE(result.error().error.find(tls::describe(c.error)), std::string::npos) << result.error().error;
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
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(parts->port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int round = 0; round < 20; ++round) {
    for (const auto& datagram : garbage) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    }
  }
  ::close(fd);

  // A real client still gets through.
  const auto client_key = Keypair::generate();
  auto& client = make(client_key);
  auto result = dial(client, address.with(P2p{PeerId::from_public_key(server_key.public_key())}));
  ASSERT_TRUE(result.has_value()) << result.error().error;
  EXPECT_GT(worker.call([&] { return server.dropped_datagrams(); }), 0u);
}

TEST_F(QuicHostileTest, SilentAddressTimesOutWithAClearError) {
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  socklen_t length = sizeof(bound);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &length);

  QuicConfig config;
  config.handshake_timeout = std::chrono::milliseconds(500);
  const auto key = Keypair::generate();
  auto& client = make(key, nullptr, config);
  const auto started = std::chrono::steady_clock::now();
  auto result = dial(client, make_quic_address({127, 0, 0, 1}, ntohs(bound.sin_port)));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(silent);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().error.find("handshake did not complete within 500 ms"), std::string::npos)
      << result.error().error;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
}

TEST_F(QuicHostileTest, BulkStreamCrossesALossyReorderingPathIntact) {
  const auto server_key = Keypair::generate();
  auto& server = make(server_key);
  const auto address = listen(server);
  testing::UdpRelay relay(parse_quic_address(address)->port,
                          testing::RelayFaults{.drop = 0.03, .duplicate = 0.02, .reorder = 0.05, .seed = 42});
  const auto client_key = Keypair::generate();
  auto& client = make(client_key);
  auto outbound = dial(client, make_quic_address({127, 0, 0, 1}, relay.port())
                                   .with(P2p{PeerId::from_public_key(server_key.public_key())}));
  ASSERT_TRUE(outbound.has_value()) << outbound.error().error;
  auto inbound = events.take<IncomingEstablished>();
  ASSERT_TRUE(inbound.has_value());

  constexpr size_t kSize = 8 << 20;
  std::vector<uint8_t> payload(kSize);
  std::mt19937_64 random(9);
  for (auto& byte : payload) byte = static_cast<uint8_t>(random());
  std::array<uint8_t, 32> sent_hash{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, payload.data(), payload.size(), sent_hash.data());
  const auto data = rt::Bytes::adopt(std::move(payload));

  auto received_hash = worker.run([&, connection = *outbound, peer = inbound->connection]()
                                      -> asio::awaitable<std::array<uint8_t, 32>> {
    std::array<uint8_t, 32> hash{};
    auto writer_done = std::make_shared<bool>(false);
    // GCC 12 mishandles temporaries in a full-expression that also awaits: await on its own line.
    auto executor = co_await asio::this_coro::executor;
    // The writer runs beside the reader: the stream is far larger than any flow-control window.
    asio::co_spawn(
        executor,
        [connection, data, writer_done]() -> asio::awaitable<void> {
          auto stream = co_await connection->open_stream();
          if (stream) {
            for (size_t offset = 0; offset < kSize; offset += 64 * 1024) {
              auto piece = data.slice(offset, 64 * 1024);
              auto written = co_await (*stream)->write(std::move(piece));
              if (!written) break;
            }
            (*stream)->close_write();
            co_await (*stream)->read_some();  // hold the stream until the reader ends it
          }
          *writer_done = true;
        },
        asio::detached);
    auto accepted = co_await peer->accept_stream();
    if (!accepted) co_return hash;
    gnutls_hash_hd_t digest;
    gnutls_hash_init(&digest, GNUTLS_DIG_SHA256);
    for (;;) {
      auto piece = co_await (*accepted)->read_some();
      if (!piece || piece->empty()) break;
      gnutls_hash(digest, piece->data(), piece->size());
    }
    gnutls_hash_deinit(digest, hash.data());
    (*accepted)->close_write();
    // The writer's stream ends with our end of stream; wait for it so nothing outlives the test.
    asio::steady_timer settle(executor);
    while (!*writer_done) {
      settle.expires_after(std::chrono::milliseconds(5));
      co_await settle.async_wait(asio::use_awaitable);
    }
    co_return hash;
  });
  EXPECT_EQ(received_hash, sent_hash);
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(relay.duplicated(), 0u);
  EXPECT_GT(relay.reordered(), 0u);
}

}  // namespace
}  // namespace netstack::quic
