/*
 * Drives ReceiveStats with chosen stream times, so no real clock is involved. The first test
 * follows two report windows through a table of arrivals; the second checks which counts an
 * arrival carries on either side of a report.
 */
#include "gst-plugin/src/p2psrc/receive_stats.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorvane {
namespace {

constexpr uint64_t SECOND = 1'000'000'000;

TEST(ReceiveStatsTest, ReportsEveryTenWholeSecondsAndStartsNewWindows) {
  ReceiveStats stats;
  struct Step {
    uint64_t at_ns;
    uint64_t too_late_before;  // added to the reordering counters before this arrival
    std::optional<std::string> report;
  };
  // The reporting frame is not in its own line: at 10 s two frames came before it, and 2 + 1 late
  // drops were added. The window then restarts at 0, so the frames at 15 s and 19 s make the 2
  // reported at 20 s.
  const Step steps[] = {
      {1 * SECOND, 0, std::nullopt},
      {10 * SECOND - 1, 2, std::nullopt},
      {10 * SECOND, 1, "received video frames: 2, too late drops: 3, out of order: 3"},
      {15 * SECOND, 0, std::nullopt},
      {19 * SECOND, 0, std::nullopt},
      {20 * SECOND, 0, "received video frames: 2, too late drops: 0, out of order: 0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ns);
    stats.reorder.too_late_drops += step.too_late_before;
    stats.reorder.out_of_order += step.too_late_before;
    auto arrival = stats.count_arrival(100);
    EXPECT_EQ(stats.take_report(step.at_ns, arrival.window_count), step.report);
  }
  // Reports reset the window, not these: six arrivals of 100 bytes each.
  EXPECT_EQ(stats.total_frames.load(), 6u);
  EXPECT_EQ(stats.bytes.load(), 600u);
  EXPECT_EQ(stats.too_late_total(), 3u);
  EXPECT_EQ(stats.out_of_order_total(), 3u);
}

TEST(ReceiveStatsTest, ArrivalCarriesTheCountersBeforeItWasCounted) {
  ReceiveStats stats;
  auto first = stats.count_arrival(1);
  auto second = stats.count_arrival(1);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(second.index, 1u);
  // A report clears the window count but leaves the index running, hence 2 and 0 below.
  ASSERT_TRUE(stats.take_report(10 * SECOND, second.window_count).has_value());
  auto after_report = stats.count_arrival(1);
  EXPECT_EQ(after_report.index, 2u);
  EXPECT_EQ(after_report.window_count, 0u);
}

}  // namespace
}  // namespace sorvane
