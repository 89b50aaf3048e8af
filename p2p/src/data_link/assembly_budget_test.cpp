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
#include "runtime/log/testing/log_capture.h"

namespace p2p::data_link {
namespace {

using namespace std::chrono_literals;
using netstack::testing::MemoryStream;
using rt::log::testing::LogCapture;

constexpr size_t KIB = 1024;
constexpr std::string_view BUDGET_TARGET = "p2p::data_link::assembly_budget";

LogCapture& budget_log() { return LogCapture::install("p2p::data_link=trace"); }

// Readers' buffers counted in one budget, each over a real stream whose peer end shows the reset.
class Readers {
 public:
  explicit Readers(AssemblyLimits limits) : budget(std::make_shared<AssemblyBudget>(limits)) {}
  // Members are destroyed in reverse order, so without this the streams would go before the
  // assemblies that refer to them. Clearing here keeps the rule that a stream outlives its
  // assembly.
  ~Readers() { assemblies.clear(); }

  // The reader `index` on `connection`, made on first use, grown to hold `bytes`.
  void hold(size_t index, netstack::ConnectionId connection, size_t bytes) {
    // `connection` matters only when a reader is made; a later call for the same index just grows
    // its buffer. Skipped indices would be made on this connection too, so the steps introduce new
    // readers in ascending order.
    while (assemblies.size() <= index) {
      auto [ours, theirs] = netstack::testing::make_stream_pair(io.get_executor());
      assemblies.push_back(std::make_unique<FrameAssembly>(budget, connection, *ours));
      // Moving the pointer leaves the stream where it is on the heap, so the reference the
      // assembly took stays valid.
      ours_.push_back(std::move(ours));
      theirs_.push_back(std::move(theirs));
    }
    assemblies[index]->buffer().spare(bytes);
    assemblies[index]->count_held();
  }
  std::set<size_t> reset_by_budget() const {
    std::set<size_t> reset;
    for (size_t i = 0; i < assemblies.size(); ++i) {
      if (assemblies[i]->reset_by_budget()) reset.insert(i);
    }
    return reset;
  }
  // What the peer's end of reader `index` reads: Reset once the budget reset the stream.
  std::optional<netstack::StreamError> peer_error(size_t index) {
    auto read = netstack::testing::run_until_done(io, theirs_[index]->read_some());
    return read ? std::nullopt : std::optional(read.error());
  }

  asio::io_context io;
  std::shared_ptr<AssemblyBudget> budget;
  std::vector<std::unique_ptr<FrameAssembly>> assemblies;

 private:
  std::vector<std::unique_ptr<MemoryStream>> ours_;
  std::vector<std::unique_ptr<MemoryStream>> theirs_;
};

TEST(AssemblyBudgetTest, TheStreamThatGivesWayIsTheLargestOfTheConnectionOverItsBound) {
  struct Step {
    size_t reader;
    netstack::ConnectionId connection;
    size_t kib;
  };
  struct Case {
    const char* name;
    AssemblyLimits limits;
    std::vector<Step> steps;
    std::set<size_t> reset;
  };
  // Sums in KiB. In the second case connection 1 reaches 1024 + 2048 + 1536 = 4608, over 4096, so
  // reader 1 goes and 2560 stay. In the fourth the node reaches 8704, over 8192; connection 2
  // holds 4608 against 4096, so its largest, reader 2, goes although reader 0 is larger. In the
  // last, reader 1 grows to 8192, and dropping it alone brings the node from 10240 to 2048.
  const std::vector<Case> cases = {
      {"within both bounds, at them exactly",
       {4096 * KIB, 8192 * KIB},
       {{0, 1, 2048}, {1, 1, 2048}, {2, 2, 4096}},
       {}},
      {"over its connection's bound, that connection's largest stream goes, not the growing one",
       {4096 * KIB, 65536 * KIB},
       {{0, 1, 1024}, {1, 1, 2048}, {2, 2, 3072}, {3, 1, 1536}},
       {1}},
      {"the growing stream goes when it holds the most",
       {4096 * KIB, 65536 * KIB},
       {{0, 1, 1024}, {1, 1, 1024}, {2, 1, 3072}},
       {2}},
      {"over the node's bound, the heaviest connection gives way, not the largest stream",
       {16384 * KIB, 8192 * KIB},
       {{0, 1, 4096}, {1, 2, 1536}, {2, 2, 2048}, {3, 2, 1024}},
       {2}},
      {"a stream grown past both bounds goes, and only it",
       {4096 * KIB, 6144 * KIB},
       {{0, 1, 1024}, {1, 2, 2048}, {2, 2, 1024}, {1, 2, 8192}},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Readers readers(c.limits);
    for (const auto& step : c.steps) readers.hold(step.reader, step.connection, step.kib * KIB);

    EXPECT_EQ(readers.reset_by_budget(), c.reset);
    EXPECT_EQ(readers.budget->streams_reset(), c.reset.size());
    size_t kept = 0;
    std::map<netstack::ConnectionId, size_t> kept_by_connection;
    for (size_t i = 0; i < readers.assemblies.size(); ++i) {
      auto& assembly = *readers.assemblies[i];
      if (c.reset.contains(i)) {
        EXPECT_EQ(assembly.held(), 0u);
        // The smallest step is 1024 KiB, so a capacity under 64 KiB shows that the memory was
        // given up and not just the count.
        EXPECT_LT(assembly.buffer().reserved(), 64 * KIB) << "the reset stream's buffer is released";
        EXPECT_EQ(readers.peer_error(i), netstack::StreamError::Reset);
        continue;
      }
      kept += assembly.held();
      // The connection is taken from the first step naming the reader; reader 1 of the last case
      // appears twice, on the same connection both times.
      const size_t connection = std::find_if(c.steps.begin(), c.steps.end(), [&](const Step& s) {
                                  return s.reader == i;
                                })->connection;
      kept_by_connection[connection] += assembly.held();
    }
    EXPECT_EQ(readers.budget->held(), kept);
    EXPECT_LE(readers.budget->held(), c.limits.node);
    for (const auto& [connection, held] : kept_by_connection) {
      EXPECT_EQ(readers.budget->held_by(connection), held);
      EXPECT_LE(held, c.limits.connection);
    }

    readers.assemblies.clear();
    EXPECT_EQ(readers.budget->held(), 0u) << "ended readers leave the budget";
    EXPECT_EQ(readers.budget->held_by(1), 0u);
  }
}

TEST(AssemblyBudgetTest, ResetsInQuickSuccessionShareOneLogLine) {
  const size_t mark = budget_log().mark();
  Readers readers({1024 * KIB, 65536 * KIB});
  for (size_t i = 0; i < 3; ++i) readers.hold(i, 5, 2048 * KIB);
  EXPECT_EQ(readers.reset_by_budget(), (std::set<size_t>{0, 1, 2}));
  EXPECT_EQ(readers.budget->streams_reset(), 3u);
  const auto lines = budget_log().lines(rt::log::Level::Info, BUDGET_TARGET, mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Frame assembly budget exceeded, resetting the stream holding the most"), std::string::npos);
  EXPECT_NE(lines[0].find("bound=connection"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("cid=5"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace p2p::data_link
