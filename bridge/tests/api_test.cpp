// The interface before and around Initialize: what every export answers when GStreamer has not been
// initialised, and the exports whose results never change.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace tamsel_test {
namespace {

// The steps only work in this order and in a process where nothing has initialised GStreamer yet.
// After Initialize, gst_is_initialized() stays true even through Deinitialize, so the first half
// cannot be repeated later in the same process.
TEST(BridgeInterface, ExportsBeforeInitializeAnswerWithoutTouchingGStreamer) {
  EXPECT_FALSE(gst_is_initialized());
  EXPECT_EQ(GetDllVersion(), std::string("0.1.2"));
  LogRecorder::instance().install();

  // The initialisation check comes before the description is looked at, so the null description
  // never reaches the parser and exactly one line is logged.
  EXPECT_EQ(StartListening(nullptr, nullptr, nullptr, nullptr, nullptr, "sink"), 0);
  EXPECT_EQ(LogRecorder::instance().texts(), std::vector<std::string>{"StartListening called before Initialize"});
  // StopListening makes no such check: the teardown finds no pipeline in the slot, clears the
  // playing flag and the call still returns 1.
  EXPECT_EQ(StopListening(), 1);
  EXPECT_FALSE(IsPlaying());
  uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // With no RTP source stored, the query returns before it copies anything, so the fill byte must
  // survive.
  EXPECT_EQ(GetRtpStats(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], 0xAA);
  const VideoStats stats = GetVideoStats();
  const VideoStats zero{};
  // A bytewise comparison is valid because the fields fill all 40 bytes of the record, leaving no
  // padding.
  EXPECT_EQ(std::memcmp(&stats, &zero, sizeof(VideoStats)), 0);
  EXPECT_EQ(Deinitialize(), 1);
  EXPECT_FALSE(gst_is_initialized());

  // A cleared slot is simply skipped.
  SetLoggingDelegate(nullptr);
  LogRecorder::instance().clear();
  // The start is refused as before, but with no delegate set its log line goes nowhere.
  EXPECT_EQ(StartListening(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(LogRecorder::instance().texts().empty());

  LogRecorder::instance().install();
  EXPECT_EQ(Initialize(GST_LEVEL_NONE, nullptr, nullptr, 0), 1);
  EXPECT_TRUE(gst_is_initialized());
  EXPECT_EQ(LogRecorder::instance().texts(), std::vector<std::string>{"gst_init() called"});
  EXPECT_EQ(GetDllVersion(), std::string("0.1.2"));
  EXPECT_EQ(Deinitialize(), 1);
  EXPECT_TRUE(gst_is_initialized());
}

// Each setter is called with null last, which leaves no lambda of this test registered for later
// ones.
TEST(BridgeInterface, EverySetterAcceptsAPointerAndNullAndReturnsOne) {
  EXPECT_EQ(SetLoggingDelegate([](const char*) {}), 1);
  EXPECT_EQ(SetLoggingDelegate(nullptr), 1);
  EXPECT_EQ(SetTextureCreationDelegate([](int32_t, int32_t, const uint8_t*, uint64_t) {}), 1);
  EXPECT_EQ(SetTextureCreationDelegate(nullptr), 1);
  EXPECT_EQ(SetBusErrorDelegate([](const char*, const char*) {}), 1);
  EXPECT_EQ(SetBusErrorDelegate(nullptr), 1);
  EXPECT_EQ(SetBusProgressDelegate([](const char*, const char*, const char*, int32_t) {}), 1);
  EXPECT_EQ(SetBusProgressDelegate(nullptr), 1);
  EXPECT_EQ(SetRtpHeaderExtensionDumpDelegate([](uint16_t, uint32_t, const uint8_t*) {}), 1);
  EXPECT_EQ(SetRtpHeaderExtensionDumpDelegate(nullptr), 1);
  EXPECT_EQ(SetSdpDumpDelegate([](const char*) {}), 1);
  EXPECT_EQ(SetSdpDumpDelegate(nullptr), 1);
  EXPECT_EQ(SetStateChangeDelegate([](const char*, int32_t, int32_t, int32_t) {}), 1);
  EXPECT_EQ(SetStateChangeDelegate(nullptr), 1);
  EXPECT_EQ(SetQosDelegate([] {}), 1);
  EXPECT_EQ(SetQosDelegate(nullptr), 1);
  EXPECT_EQ(SetCapsDumpDelegate([](const char*) {}), 1);
  EXPECT_EQ(SetCapsDumpDelegate(nullptr), 1);
}

}  // namespace
}  // namespace tamsel_test
