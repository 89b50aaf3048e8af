// The parser probe's caps report: with the 1st buffer the process's parser probes see, then every 301
// buffers, counted across pipelines. Its own executable, since the countdown lives as long as the process.
#include <gtest/gtest.h>

#include "test_support.h"

namespace tamsel_test {
namespace {

struct CapsReport {
  int32_t buffer_in_pipeline;
  std::string caps;
};

std::mutex reports_mutex;
std::vector<CapsReport> reports;

void on_caps(const char* caps) {
  // The counters are raised before the countdown runs, so they give the position of this buffer.
  const VideoStats stats = GetVideoStats();
  std::lock_guard lock(reports_mutex);
  reports.push_back({stats.key_frames + stats.delta_frames, caps});
}

std::string counted_pipeline(int buffers) {
  return "videotestsrc num-buffers=" + std::to_string(buffers) +
         " ! video/x-raw,format=I420,width=32,height=24,framerate=30/1 ! identity name=parse ! fakesink sync=false";
}

TEST(BridgeCapsReport, ComesWithTheFirstBufferAndThenEvery301AcrossPipelines) {
  ensure_initialized();
  SetCapsDumpDelegate(on_caps);
  struct Case {
    int buffers;
    std::vector<int32_t> reported_at;
  };
  // 250 buffers, then 400 more: reports at overall buffers 1, 302 and 603.
  const Case cases[] = {{250, {1}}, {400, {302 - 250, 603 - 250}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffers);
    {
      std::lock_guard lock(reports_mutex);
      reports.clear();
    }
    ASSERT_EQ(StartListening(counted_pipeline(c.buffers).c_str(), nullptr, nullptr, nullptr, "parse", nullptr), 1);
    ASSERT_TRUE(eventually([&] { return GetVideoStats().key_frames == c.buffers; }));
    EXPECT_EQ(StopListening(), 1);
    std::lock_guard lock(reports_mutex);
    std::vector<int32_t> positions;
    for (const CapsReport& report : reports) {
      positions.push_back(report.buffer_in_pipeline);
      EXPECT_TRUE(report.caps.starts_with("video/x-raw")) << report.caps;
      EXPECT_NE(report.caps.find("width=(int)32"), std::string::npos) << report.caps;
    }
    EXPECT_EQ(positions, c.reported_at);
  }
}

}  // namespace
}  // namespace tamsel_test
