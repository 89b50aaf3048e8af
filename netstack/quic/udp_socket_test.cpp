// Our UDP socket on loopback, sender and receiver both ours: what one send() hands to the kernel (a
// GSO train, where the receiver's kernel keeps it whole with UDP GRO) comes out of receive_batch as the
// datagrams it was made of, and a datagram over the size limit is dropped, alone or in a train.
#include "netstack/quic/udp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

namespace netstack::quic {
namespace {

constexpr uint8_t END_MARK = 0xee;  // a one-byte datagram after each case's: everything before it arrived

// A datagram as its size and the byte it is filled with (-1: mixed bytes), which names it in a case.
using Shape = std::pair<size_t, int>;

Shape shape_of(const uint8_t* data, size_t size) {
  const bool uniform = size > 0 && std::all_of(data, data + size, [&](uint8_t byte) { return byte == data[0]; });
  return {size, uniform ? data[0] : -1};
}

struct Arrival {
  std::vector<Shape> datagrams;
  size_t messages = 0;  // kernel messages they came in
};

// What arrives up to the end mark.
Arrival receive_until_end_mark(asio::io_context& io, UdpSocket& socket) {
  Arrival arrival;
  std::vector<ReceivedDatagram> batch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    arrival.messages += socket.receive_batch(batch);
    for (const ReceivedDatagram& datagram : batch) {
      if (datagram.size == 1 && datagram.data[0] == END_MARK) return arrival;
      arrival.datagrams.push_back(shape_of(datagram.data, datagram.size));
    }
    if (batch.empty()) {
      socket.wait_readable([] {});
      io.restart();
      io.run_one_for(deadline - std::chrono::steady_clock::now());
    }
  }
  ADD_FAILURE() << "the end mark never arrived";
  return arrival;
}

TEST(UdpSocketTest, ASendComesOutAsItsDatagramsAndOversizedOnesAreDropped) {
  struct Case {
    const char* name;
    size_t segment;
    size_t count;  // datagrams in the send
    size_t last;   // size of the last one
    bool delivered;
  };
  const Case cases[] = {
      {"one datagram", 1200, 1, 1200, true},
      {"a train of equal datagrams", 1200, 40, 1200, true},
      {"a train with a shorter last datagram", 1452, 20, 300, true},
      {"a datagram over the limit", UdpSocket::MAX_DATAGRAM + 1, 1, UdpSocket::MAX_DATAGRAM + 1, false},
      {"a train of datagrams over the limit", 3000, 10, 3000, false},
  };
  asio::io_context io;
  auto sender = UdpSocket::bind(io.get_executor(), {127, 0, 0, 1}, 0);
  auto receiver = UdpSocket::bind(io.get_executor(), {127, 0, 0, 1}, 0);
  ASSERT_TRUE(sender.has_value() && receiver.has_value());
  const sockaddr_in target = (*receiver)->local_address();
  const in_addr any{htonl(INADDR_ANY)};
  bool coalesced = false;
  uint64_t handed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    std::vector<Shape> sent;
    for (size_t i = 0; i < c.count; ++i) {
      // Each datagram is filled with its index, so a misplaced boundary shows.
      const size_t size = i + 1 == c.count ? c.last : c.segment;
      bytes.insert(bytes.end(), size, static_cast<uint8_t>(i));
      sent.emplace_back(size, static_cast<int>(i));
    }
    (*sender)->send(target, any, bytes.data(), bytes.size(), c.segment);
    (*sender)->send(target, any, &END_MARK, 1, 1);
    handed += c.count + 1;
    const Arrival arrival = receive_until_end_mark(io, **receiver);
    EXPECT_EQ(arrival.datagrams, c.delivered ? sent : std::vector<Shape>{});
    if (c.delivered && c.count > 1 && arrival.messages < c.count) coalesced = true;
  }
  EXPECT_EQ((*sender)->send_stats().datagrams_lost, 0u);
  // The kernel takes a train over the receiver's limit too; what it carries counts as it goes out.
  EXPECT_EQ((*sender)->send_stats().datagrams_sent, handed);
  if (!coalesced) GTEST_SKIP() << "the kernel split every train (no UDP GRO here): only single datagrams were tested";
}

}  // namespace
}  // namespace netstack::quic
