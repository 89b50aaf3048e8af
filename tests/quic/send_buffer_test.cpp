// Our QUIC transport behind a slow link (a token-bucket qdisc on loopback, in a network namespace of
// this process) with a small socket send buffer: the socket holds the sender back, no datagram is lost
// to a full buffer, and the stream arrives intact. Skipped where namespaces or tbf are unavailable.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <gnutls/crypto.h>

#include "tests/quic/bulk_transfer.h"
#include "tests/quic/harness.h"

namespace netstack::quic {
namespace {

using testing::EventLog;
using testing::Worker;

TEST(QuicSendBufferTest, AFullSocketHoldsTheSenderBackWithoutLoss) {
  // Before any thread starts: the worker and its sockets live in the new namespace.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  // The link is far slower than any sender, even a sanitized one on a busy machine, and the socket's
  // send buffer (the kernel's minimum) is smaller than the first congestion window, so the queue in
  // front of the link always outgrows the buffer.
  if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 2mbit burst 64kb limit 8mb") != 0) {
    GTEST_SKIP() << "no tbf qdisc here";
  }
  Worker worker;
  EventLog events;
  const auto server_key = Keypair::generate();
  const auto client_key = Keypair::generate();
  QuicConfig client_config;
  client_config.socket_send_buffer = 4 * 1024;
  std::unique_ptr<QuicTransport> server, client;
  worker.call([&] {
    server = std::move(*QuicTransport::create(worker.executor(), server_key));
    client = std::move(*QuicTransport::create(worker.executor(), client_key, client_config));
    server->set_listener_events(events.sink());
    return 0;
  });
  auto id = worker.call([&] { return server->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
  ASSERT_TRUE(id.has_value());
  const auto address = worker.call([&] { return server->listen_addresses(*id).front(); });
  auto outbound = worker.run([&]() { return client->dial(address, std::nullopt); });
  ASSERT_TRUE(outbound.has_value()) << describe(outbound.error());
  auto inbound = events.take<IncomingEstablished>();
  ASSERT_TRUE(inbound.has_value());

  constexpr size_t SIZE = 2 << 20;  // twice the stream's first flow-control window
  std::vector<uint8_t> payload(SIZE);
  gnutls_rnd(GNUTLS_RND_NONCE, payload.data(), payload.size());
  const auto sent = testing::sha256(payload);
  const auto data = rt::Bytes::adopt(std::move(payload));

  auto received = worker.run([&, connection = *outbound, peer = inbound->connection] {
    return testing::transfer_and_digest(connection, peer, data, 256 * 1024);
  });
  EXPECT_EQ(received, sent);
  const auto stats = worker.call([&] { return client->endpoint_stats(); });
  EXPECT_GT(stats.send_buffer_full, 0u) << "the link never filled the socket: the test proves nothing";
  EXPECT_EQ(stats.send_datagrams_lost, 0u);
  worker.call([&] {
    client.reset();
    server.reset();
    return 0;
  });
}

}  // namespace
}  // namespace netstack::quic
