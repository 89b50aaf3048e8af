#include "tools/node/latency_stamp.h"

#include <gtest/gtest.h>

#include <vector>

namespace p2p_node {
namespace {

TEST(LatencyRecorder, ReadsOnlyStampedPayloads) {
  LatencyRecorder recorder;
  EXPECT_EQ(recorder.json(), "\"latency_ms\":null");
  // plain is long enough but lacks the marker; short_one is one byte short of a stamp.
  std::vector<uint8_t> stamped(64, 0), plain(64, 0xab), short_one(LATENCY_STAMP_SIZE - 1, 0);
  write_latency_stamp(stamped);
  recorder.record(plain);
  recorder.record(short_one);
  EXPECT_EQ(recorder.json(), "\"latency_ms\":null");
  recorder.record(stamped);
  // Only the sample count is predictable; the measured times differ from run to run.
  EXPECT_NE(recorder.json().find("\"samples\":1}"), std::string::npos) << recorder.json();
}

}  // namespace
}  // namespace p2p_node
