// Hostile members against the frame assembly budget while an honest member sends: many busy streams
// on one worker, so it runs with the fault tests in the optimised build only.
#include "p2p/src/data_link/assembly_budget.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/core/testing/memory_stream.h"
#include "netstack/core/testing/run.h"
#include "p2p/src/data_link/testing/handler_rig.h"

namespace p2p::data_link {
namespace {

using namespace std::chrono_literals;
using netstack::testing::MemoryStream;
using testing::config_with;
using testing::HandlerRig;
using testing::wire_of;

constexpr size_t KIB = 1024;
// Unread bytes a hostile stream buffers below its reader, as QUIC would hold them: a reader finds more
// than one block waiting and decodes it in one turn.
constexpr size_t HOSTILE_STREAM_BUFFER = 256 * KIB;

// A peer's end that announces a frame of the largest size and sends all of it but the last byte, again
// on a new stream each time the last one is reset (by the budget or by the stream's time limit);
// counts the body bytes the stream took in `written`.
asio::awaitable<void> announce_and_stall(HandlerRig& rig, std::shared_ptr<const bool> stop, std::shared_ptr<int> alive,
                                        std::shared_ptr<size_t> written) {
  ++*alive;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  const auto prefix = rt::Bytes::copy_from(std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00, 5, 0, 0, 0, 1});
  static_assert(MAX_FRAME_LENGTH == 0x00800000);
  const auto chunk = rt::Bytes::adopt(std::vector<uint8_t>(64 * KIB, 0xab));
  while (!*stop) {
    auto peer = rig.inbound_stream(HOSTILE_STREAM_BUFFER);
    bool refused = !(co_await peer->write(prefix));
    for (size_t sent = 5; !refused && !*stop && sent + chunk.size() < MAX_FRAME_LENGTH; sent += chunk.size()) {
      if (!co_await peer->write(chunk)) break;
      *written += chunk.size();
    }
    while (!refused && !*stop) {
      auto read = co_await peer->read_some();
      if (!read || read->empty()) break;
    }
    if (refused) {
      // The handler's stream set is full until it collects the streams just ended.
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  --*alive;
}

rt::Bytes honest_frame_wire(uint32_t sequence) {
  return rt::Bytes::adopt(wire_of({LinkFrame{FrameKind::VideoFrame, sequence, rt::Bytes::adopt(std::vector<uint8_t>(50'000, 0x42))}}));
}

// An honest member's sender: one 50,000-byte frame per stream, thirty a second; notes when each frame
// went and how many hostile bytes were written by then.
asio::awaitable<void> send_paced(HandlerRig& rig, uint32_t frames, std::vector<std::chrono::steady_clock::time_point>& sent_at,
                                 std::vector<std::unique_ptr<MemoryStream>>& peers, std::shared_ptr<const size_t> hostile_written,
                                 std::vector<size_t>& hostile_written_at) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  for (uint32_t sequence = 1; sequence <= frames; ++sequence) {
    auto peer = rig.inbound_stream();
    sent_at.push_back(std::chrono::steady_clock::now());
    hostile_written_at.push_back(*hostile_written);
    (void)co_await peer->write(honest_frame_wire(sequence));
    peer->close_write();
    peers.push_back(std::move(peer));
    pace.expires_after(33ms);
    co_await pace.async_wait(asio::use_awaitable);
  }
}

// Hostile members fill every stream their connections may open with frames they never finish, while
// an honest member on another connection of the same node sends small frames: the hostile bytes stay
// within their bounds, every honest frame arrives, and none waits behind more than the bounds allow.
TEST(AssemblyBudgetTest, HostileStreamsStayWithinTheBudgetWhileAnHonestMembersFramesArrive) {
  struct Case {
    const char* name;
    size_t hostile_connections;
    size_t streams_per_connection;  // at most 50, what a handler's stream set admits
  };
  // Ten streams of up to 8 MiB each fill a connection's budget as surely as fifty; fewer streams keep
  // the test's own work small on a slow machine.
  const std::vector<Case> cases = {
      {"one member on one connection with fifty streams: its connection's bound acts", 1, 50},
      {"members on eight connections with ten streams each: the node's bound acts", 8, 10},
  };
  constexpr uint32_t HONEST_FRAMES = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<asio::io_context>();
    auto budget = std::make_shared<AssemblyBudget>();
    const auto config = config_with(false, 1s);
    std::vector<std::unique_ptr<HandlerRig>> hostile;
    for (size_t i = 0; i < c.hostile_connections; ++i) {
      hostile.push_back(std::make_unique<HandlerRig>(config, io, 100 + i, budget));
      hostile.back()->start();
      hostile.back()->drain();
    }
    HandlerRig honest(config, io, 1, budget);
    honest.start();
    honest.drain();

    auto stop = std::make_shared<bool>(false);
    auto alive = std::make_shared<int>(0);
    auto hostile_written = std::make_shared<size_t>(0);
    for (auto& rig : hostile) {
      for (size_t i = 0; i < c.streams_per_connection; ++i) {
        asio::co_spawn(*io, announce_and_stall(*rig, stop, alive, hostile_written), asio::detached);
      }
    }
    std::vector<std::chrono::steady_clock::time_point> sent_at;
    std::vector<std::unique_ptr<MemoryStream>> honest_peers;
    std::vector<size_t> hostile_written_at;
    asio::co_spawn(*io, send_paced(honest, HONEST_FRAMES, sent_at, honest_peers, hostile_written, hostile_written_at),
                   asio::detached);
    std::vector<size_t> hostile_bytes_meanwhile;

    std::map<uint32_t, std::chrono::steady_clock::duration> latency;
    size_t peak_node = 0;
    size_t peak_connection = 0;
    size_t peak_honest = 0;
    const bool all_arrived = honest.run_until(
        [&] {
          for (const auto& frame : honest.delivered()) {
            latency.emplace(frame.sequence, std::chrono::steady_clock::now() - sent_at.at(frame.sequence - 1));
            hostile_bytes_meanwhile.push_back(*hostile_written - hostile_written_at.at(frame.sequence - 1));
          }
          peak_node = std::max(peak_node, budget->held());
          for (auto& rig : hostile) peak_connection = std::max(peak_connection, budget->held_by(rig->connection));
          peak_honest = std::max(peak_honest, budget->held_by(honest.connection));
          return latency.size() == HONEST_FRAMES;
        },
        300s);
    *stop = true;
    EXPECT_TRUE(honest.run_until([&] { return *alive == 0; }, 30s)) << "the hostile senders end";

    EXPECT_TRUE(all_arrived) << latency.size() << " of " << HONEST_FRAMES << " honest frames arrived";
    EXPECT_EQ(honest.handler->counters().in_stream_err, 0u) << "no honest stream was reset";
    EXPECT_GT(budget->streams_reset(), 0u) << "the hostile streams reached a bound";
    EXPECT_LE(peak_connection, CONNECTION_ASSEMBLY_BUDGET);
    EXPECT_LE(peak_node, NODE_ASSEMBLY_BUDGET);
    std::vector<std::chrono::steady_clock::duration> sorted;
    for (const auto& [sequence, took] : latency) sorted.push_back(took);
    std::sort(sorted.begin(), sorted.end());
    std::sort(hostile_bytes_meanwhile.begin(), hostile_bytes_meanwhile.end());
    // Served in turn, an honest frame waits behind no more hostile data than the node may hold: the
    // readers' budget and what the hostile streams buffer unread below them.
    const size_t hostile_buffers = c.hostile_connections * c.streams_per_connection * HOSTILE_STREAM_BUFFER;
    ASSERT_FALSE(hostile_bytes_meanwhile.empty());
    EXPECT_LE(hostile_bytes_meanwhile.back(), NODE_ASSEMBLY_BUDGET + hostile_buffers);
    std::printf("[ figures  ] hostile KiB written while an honest frame waited: median %zu, max %zu\n",
                hostile_bytes_meanwhile[hostile_bytes_meanwhile.size() / 2] / KIB, hostile_bytes_meanwhile.back() / KIB);
    if (!sorted.empty()) {
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      std::printf("[ figures  ] %s: honest frames %zu/%u, latency median %lld ms, max %lld ms; held peak: node %zu KiB, "
                  "hostile connection %zu KiB, honest connection %zu KiB; streams reset %llu\n",
                  c.name, latency.size(), HONEST_FRAMES,
                  static_cast<long long>(duration_cast<milliseconds>(sorted[sorted.size() / 2]).count()),
                  static_cast<long long>(duration_cast<milliseconds>(sorted.back()).count()), peak_node / KIB,
                  peak_connection / KIB, peak_honest / KIB, static_cast<unsigned long long>(budget->streams_reset()));
    }
  }
}

}  // namespace
}  // namespace p2p::data_link
