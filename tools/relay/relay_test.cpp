// The relay between real UDP sockets on loopback, run in-process: each client keeps an upstream socket
// of its own and gets only its own answers, a cut swallows both directions until it is lifted, the
// impairments act on what passes, QUIC datagrams with the fixed bit cleared are counted per direction,
// and a rate limit lets through what its link carries and drops the rest at the queue's tail.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/relay_thread.h"
#include "tests/support/udp_socket.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using test_support::RelayThread;
using test_support::UdpSocket;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Gives null after recording the failure, because a fatal assertion cannot be used in a function
// that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<RelayThread> start_relay(uint16_t server_port, ImpairmentConfig impairments = {},
                                         LinkConfig link = {}) {
  auto started = RelayThread::start(server_port, impairments, link);
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

// The server sees only the relay's addresses, so the payload tells which client a datagram came
// from, and the source address recorded with it is where that client's answer must go.
TEST(UdpRelay, EachClientHasItsOwnPathAndGetsOnlyItsAnswers) {
  UdpSocket server;
  auto relay = start_relay(server.port());
  ASSERT_TRUE(relay);
  UdpSocket first, second;
  ASSERT_TRUE(first.send_to(relay->port(), bytes("first")));
  ASSERT_TRUE(second.send_to(relay->port(), bytes("second")));

  std::map<std::string, sockaddr_in> upstream;  // which relay socket each client's datagram came from
  for (int i = 0; i < 2; ++i) {
    auto datagram = server.receive_from(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(datagram.has_value()) << "datagram " << i << " never reached the server";
    upstream[text(datagram->bytes)] = datagram->from;
  }
  // Two keys mean both payloads arrived; the same one twice would leave a single entry.
  ASSERT_EQ(upstream.size(), 2u);
  EXPECT_EQ(upstream["first"].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(upstream["first"].sin_port, upstream["second"].sin_port) << "two clients share one upstream socket";
  // Upstream traffic leaves from the session's socket, not from the listening one.
  EXPECT_NE(ntohs(upstream["first"].sin_port), relay->port());

  // Answers sent crosswise in time still reach the client each upstream socket stands for.
  ASSERT_TRUE(server.send_to(upstream["second"], bytes("to second")));
  ASSERT_TRUE(server.send_to(upstream["first"], bytes("to first")));
  auto to_first = first.receive();
  auto to_second = second.receive();
  ASSERT_TRUE(to_first && to_second);
  EXPECT_EQ(text(*to_first), "to first");
  EXPECT_EQ(text(*to_second), "to second");

  for (auto direction : {Direction::ToServer, Direction::ToClient}) {
    const auto counters = relay->counters(direction);
    EXPECT_EQ(counters.received, 2u);
    EXPECT_EQ(counters.forwarded, 2u);
  }
}

// The client has to speak first: the relay opens an upstream socket only when a client's datagram
// arrives, and the server needs that socket's address to send anything back.
TEST(UdpRelay, ACutSwallowsBothDirectionsUntilLifted) {
  UdpSocket server, client;
  auto relay = start_relay(server.port());
  ASSERT_TRUE(relay);
  ASSERT_TRUE(client.send_to(relay->port(), bytes("before")));
  auto before = server.receive_from(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(before.has_value());
  const sockaddr_in path = before->from;
  // Sets the baseline, so that the wait succeeding later can be put down to the cut.
  EXPECT_FALSE(relay->wait_for_drop_toward_client(50ms)) << "nothing was lost yet";

  relay->set_cut(true);
  ASSERT_TRUE(server.send_to(path, bytes("last words")));
  ASSERT_TRUE(relay->wait_for_drop_toward_client(10s));
  ASSERT_TRUE(client.send_to(relay->port(), bytes("during")));
  // A finished send does not mean the relay has read the datagram. Lifting the cut before it is
  // counted could let "during" through.
  ASSERT_TRUE(test_support::eventually([&] { return relay->counters(Direction::ToServer).blackholed == 1; }));
  // One lost each way: "last words" toward the client and "during" toward the server.
  EXPECT_EQ(relay->dropped(), 2u);

  relay->set_cut(false);
  ASSERT_TRUE(client.send_to(relay->port(), bytes("after")));
  // Had "during" slipped through, it would be read here ahead of "after".
  auto after = server.receive();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(text(*after), "after") << "a datagram sent during the cut passed";
  ASSERT_TRUE(server.send_to(path, bytes("answer")));
  auto answer = client.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(text(*answer), "answer") << "a datagram sent during the cut passed";
}

// Each case sets a single percentage to 100 or none at all, so the outcome is certain and exact
// counts can be expected from a random process.
TEST(UdpRelay, ImpairmentsActOnWhatPasses) {
  struct Case {
    const char* name;
    ImpairmentConfig impairments;
    int copies;  // of each datagram at the server
  };
  const std::vector<Case> cases = {
      {"clean", {}, 1},
      {"all lost", {.loss_percent = 100}, 0},
      {"all twice", {.duplicate_percent = 100}, 2},
      {"all held back", {.reorder_percent = 100, .reorder_delay = 30ms}, 1},
  };
  constexpr int COUNT = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSocket server, client;
    auto relay = start_relay(server.port(), c.impairments);
    ASSERT_TRUE(relay);
    for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(client.send_to(relay->port(), bytes(std::to_string(i))));
    std::map<std::string, int> arrived;
    // Runs 20 times for the clean case, 40 when all are doubled, and not at all when all are lost.
    for (int i = 0; i < COUNT * c.copies; ++i) {
      auto datagram = server.receive();
      ASSERT_TRUE(datagram.has_value()) << "only " << i << " datagrams arrived";
      ++arrived[text(*datagram)];
    }
    // When all are lost, no arrival shows that the relay has read the datagrams, so its own count
    // has to. Without this wait the silence checked next could just mean that it was slow.
    ASSERT_TRUE(test_support::eventually([&] { return relay->counters(Direction::ToServer).received == COUNT; }));
    // The wait is longer than the 30 ms hold-back, so a late extra copy would still be caught.
    EXPECT_FALSE(server.receive(100ms).has_value()) << "more copies than expected";
    for (const auto& [payload, copies] : arrived) EXPECT_EQ(copies, c.copies) << payload;

    const auto counters = relay->counters(Direction::ToServer);
    // forwarded counts copies, 40 when all are doubled, whereas the three counts below it rise
    // once per datagram and stop at 20.
    EXPECT_EQ(counters.forwarded, static_cast<uint64_t>(COUNT * c.copies));
    EXPECT_EQ(counters.dropped, c.impairments.loss_percent == 100 ? COUNT : 0u);
    EXPECT_EQ(counters.duplicated, c.impairments.duplicate_percent == 100 ? COUNT : 0u);
    EXPECT_EQ(counters.reordered, c.impairments.reorder_percent == 100 ? COUNT : 0u);
  }
}

// Each datagram goes to the server and is sent back unchanged, so both directions must show the
// same running total. It rises to 1 and 2 with the first two cases and stays at 2 through the
// rest.
TEST(UdpRelay, CountsGreasedShortHeadersPerDirection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool greased;
  };
  // The first bytes cover all four combinations of the top two bits, and 0x3f shows that the lower
  // six do not matter. The empty datagram has no first byte at all.
  const std::vector<Case> cases = {
      {"short header, fixed bit cleared", {0x00, 1, 2}, true},
      {"short header, fixed bit cleared, all other bits set", {0x3f, 1, 2}, true},
      {"short header, fixed bit set", {0x40, 1, 2}, false},
      {"long header, fixed bit cleared", {0x80, 1, 2}, false},
      {"long header, fixed bit set", {0xc0, 1, 2}, false},
      {"empty", {}, false},
  };
  UdpSocket server, client;
  auto relay = start_relay(server.port());
  ASSERT_TRUE(relay);
  uint64_t greased = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    greased += c.greased;
    ASSERT_TRUE(client.send_to(relay->port(), c.datagram));
    auto toward_server = server.receive_from(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(toward_server.has_value());
    EXPECT_EQ(toward_server->bytes, c.datagram);
    // The relay counts a datagram before sending it on, so once it has arrived the total is
    // already up to date.
    EXPECT_EQ(relay->greased_to_server(), greased);
    ASSERT_TRUE(server.send_to(toward_server->from, c.datagram));
    auto toward_client = client.receive();
    ASSERT_TRUE(toward_client.has_value());
    EXPECT_EQ(relay->greased_to_client(), greased);
  }
}

// Offers four times the link's rate for one second, then compares what arrived with what the link
// could carry in the time it took. The bounds are wide, from half the rate to one and a half
// times, to allow for uneven scheduling.
TEST(UdpRelay, ARateLimitForwardsWhatItsLinkCarriesAndDropsTheTail) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  constexpr double RATE_MBIT = 8;
  // 8 Mbit/s is 1,000,000 bytes per second, so the sender offers 4,000,000 in its second.
  constexpr double RATE_BYTES_PER_SECOND = RATE_MBIT * 1e6 / 8;
  constexpr double OFFERED_TIMES_RATE = 4;
  constexpr auto SENDING = 1s;
  const std::vector<uint8_t> payload(1000, 0x40);
  UdpSocket server, client;
  auto relay = start_relay(server.port(), {}, {.rate_mbit = RATE_MBIT});
  ASSERT_TRUE(relay);

  // The server reads on a thread of its own, so that its socket's buffer keeps up with the link.
  std::atomic<bool> sending_done = false;
  // Plain variables will do for this and last_arrival: only the reader writes them, and they are
  // read after the join.
  uint64_t arrived_bytes = 0;
  Clock::time_point last_arrival;
  std::thread reader([&] {
    for (;;) {
      // A quiet half second ends the thread only once sending is over, which leaves the link time
      // to drain. Before that, a gap just starts another wait.
      if (auto datagram = server.receive(500ms)) {
        arrived_bytes += datagram->size();
        last_arrival = Clock::now();
      } else if (sending_done) {
        return;
      }
    }
  });
  const auto start = Clock::now();
  // Paced by elapsed time rather than by the number of rounds, so a sleep that overruns is made up
  // for: if 3 ms have passed, 12,000 bytes are due and the inner loop sends until 12 datagrams are
  // out.
  for (double offered = 0; Clock::now() - start < SENDING; std::this_thread::sleep_for(1ms)) {
    const double due = OFFERED_TIMES_RATE * RATE_BYTES_PER_SECOND * Seconds(Clock::now() - start).count();
    for (; offered < due; offered += payload.size()) client.send_to(relay->port(), payload);
  }
  sending_done = true;
  reader.join();

  // Between the first datagram sent and the last one arriving the link carried at most its rate; a
  // relay that lets through what it is offered carries four times as much, one that drops too much
  // leaves the link idle.
  const double at_the_rate = RATE_BYTES_PER_SECOND * Seconds(last_arrival - start).count();
  EXPECT_GT(static_cast<double>(arrived_bytes), 0.5 * at_the_rate);
  EXPECT_LT(static_cast<double>(arrived_bytes), 1.5 * at_the_rate);
  // With no loss or duplication set, a received datagram ends up either forwarded or dropped at
  // the queue, so the sums match only when none is left waiting.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto counters = relay->counters(Direction::ToServer);
    return counters.forwarded + counters.queue_dropped == counters.received;
  })) << "datagrams still on the link long after the sender stopped";
  const auto counters = relay->counters(Direction::ToServer);
  EXPECT_GT(counters.queue_dropped, 0u);
  EXPECT_EQ(counters.dropped, 0u);
  // Not an equality, because the server's socket may still lose datagrams the relay has counted as
  // forwarded.
  EXPECT_LE(arrived_bytes, counters.forwarded * payload.size());
}

}  // namespace
}  // namespace relay
