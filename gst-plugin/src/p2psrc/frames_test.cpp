/*
 * Drives handle_frame directly, without a network or a running p2psrc, and checks its three
 * results: the returned buffer, the caps on the pad and the counters and log lines. The fixture
 * owns one SourceState, which carries caps, numbering and held frames from one call to the next,
 * so the order of calls inside a test matters. Video yields a buffer only after metadata has set
 * caps, which is why most tests begin with set_caps. Reordering is off unless a test sets
 * reorder_capacity or calls begin_run.
 */
#include "gst-plugin/src/p2psrc/frames.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst-plugin/src/p2psrc/imp.h"
#include "gst-plugin/src/testing/gst_log_capture.h"
#include "p2p/video_meta.h"

namespace sorvane {
namespace {

using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;
using testing::GstLogCapture;

// Frames are handled on a live fakesrc in PAUSED: its pad is active and linked to a harness, so caps
// can be set, and it produces nothing of its own.
class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    p2p_src_get_type();  // creates the "p2psrc" debug category
    GstElement* fakesrc = gst_element_factory_make("fakesrc", nullptr);
    g_object_set(fakesrc, "is-live", TRUE, nullptr);
    harness_ = gst_harness_new_with_element(fakesrc, nullptr, "src");
    // Borrowed from the harness, which holds the reference; src_ must not be unreferenced here or
    // used after the teardown.
    src_ = GST_BASE_SRC(harness_->element);
    // A live source answers a change to PAUSED with NO_PREROLL rather than SUCCESS, so the check
    // only rules out FAILURE.
    ASSERT_NE(gst_element_set_state(harness_->element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  }
  void TearDown() override { gst_harness_teardown(harness_); }

  // Passes one frame through the code under test as the streaming thread would. A buffer that
  // comes back belongs to the caller and must be unreferenced.
  GstBuffer* handle(FrameKind kind, rt::Bytes payload, uint32_t sequence = 1) {
    return handle_frame(src_, state_, LinkFrame{kind, sequence, std::move(payload)});
  }
  // Metadata never yields a buffer, so the helper checks for null as well. Most tests need only
  // the side effect, a pad with caps.
  void set_caps(p2p::VideoCodec codec = p2p::VideoCodec::H264) {
    EXPECT_EQ(handle(FrameKind::VideoMetaFrame, p2p::encode_video_meta(p2p::VideoMeta{.codec = codec})), nullptr);
  }
  std::string current_caps() const {
    // The pad hands out a new reference, or null when no caps are set. Both the caps and their
    // text must be freed, so the text is copied into a string first.
    GstCaps* caps = gst_pad_get_current_caps(GST_BASE_SRC_PAD(src_));
    if (caps == nullptr) return "";
    gchar* text = gst_caps_to_string(caps);
    std::string result(text);
    g_free(text);
    gst_caps_unref(caps);
    return result;
  }

  // The payload of a released buffer, or "" when the frame released none.
  std::string handle_video(uint32_t sequence, const std::string& payload) {
    // An empty payload would also read as "" here. Tests that must tell an empty buffer from no
    // buffer call handle instead.
    GstBuffer* buffer = handle(FrameKind::VideoFrame, rt::Bytes::copy_from(payload), sequence);
    if (buffer == nullptr) return "";
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    std::string released(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return released;
  }

  GstLogCapture log_{"p2psrc"};
  GstHarness* harness_ = nullptr;
  GstBaseSrc* src_ = nullptr;
  SourceState state_;
};

// The empty payload decodes to default values, which select H.264. In the second case the width is
// given but does not show up in the caps, while the codec data does, as hex digits. Clearing the
// log after each case keeps the expected count at 1.
TEST_F(FramesTest, MetadataSetsCapsFromItsCodec) {
  struct Case {
    const char* name;
    rt::Bytes payload;
    std::string caps;
  };
  const uint8_t record[] = {0x01, 0x64, 0x00, 0x1f};
  const Case cases[] = {
      {"empty payload is H.264 without codec data", rt::Bytes(), "video/x-h264"},
      {"H.265 with codec data",
       p2p::encode_video_meta(p2p::VideoMeta{.codec = p2p::VideoCodec::H265, .width = 1920, .codec_data = rt::Bytes::copy_from(record)}),
       "video/x-h265, codec_data=(buffer)0164001f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle(FrameKind::VideoMetaFrame, c.payload), nullptr);
    EXPECT_EQ(current_caps(), c.caps);
    EXPECT_EQ(log_.count(GST_LEVEL_TRACE, "Setting caps from metadata"), 1u);
    log_.clear();
  }
}

// The cast makes a codec value outside the known ones. Sending it twice separates the two records:
// the counter rises for each frame, to 2, while the warning appears once. Caps are still set when
// the video frame arrives, so its drop comes from the lost sender and not from missing caps.
TEST_F(FramesTest, ACodecWithoutCapsIsAWarningAndKeepsTheCaps) {
  set_caps(p2p::VideoCodec::H265);
  for (int repeat = 0; repeat < 2; ++repeat)
    EXPECT_EQ(handle(FrameKind::VideoMetaFrame, p2p::encode_video_meta(p2p::VideoMeta{.codec = static_cast<p2p::VideoCodec>(7)})),
              nullptr);
  EXPECT_EQ(current_caps(), "video/x-h265");
  EXPECT_EQ(log_.count(GST_LEVEL_WARNING, "warning: Sender unknown sends codec 7, which this element cannot handle"), 1u)
      << "one warning per sender";
  EXPECT_EQ(state_.follow_counters.unsupported_codecs.load(), 2u);
  EXPECT_EQ(handle_video(1, "after"), "") << "the sender is no longer followed";
}

TEST_F(FramesTest, UndecodableMetadataKeepsTheCapsAndSaysWhy) {
  set_caps(p2p::VideoCodec::H265);
  const uint8_t codec_as_bytes[] = {0x0a, 0x01, 0x00};  // field 1 with wire type 2
  EXPECT_EQ(handle(FrameKind::VideoMetaFrame, rt::Bytes::copy_from(codec_as_bytes)), nullptr);
  EXPECT_EQ(log_.count(GST_LEVEL_ERROR,
                       "Meta decode failed: failed to decode Protobuf message: VideoMeta.codec: invalid wire type: "
                       "LengthDelimited (expected Varint)"),
            1u);
  EXPECT_EQ(current_caps(), "video/x-h265");
}

TEST_F(FramesTest, VideoBeforeCapsIsDroppedUncountedThenEachFrameIsOneBuffer) {
  EXPECT_EQ(handle(FrameKind::VideoFrame, rt::Bytes::copy_from("early")), nullptr);
  EXPECT_EQ(state_.stats.total_frames.load(), 0u);
  EXPECT_TRUE(log_.lines().empty());

  set_caps();
  rt::Bytes payload = rt::Bytes::copy_from(std::string(1000, 'v'));
  // Counted before the call, so that the later comparisons show exactly what the buffer adds: one
  // share while it lives and none after its unref.
  long shares_before = payload.share_count();
  GstBuffer* buffer = handle(FrameKind::VideoFrame, payload);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(gst_buffer_get_size(buffer), 1000u);
  ASSERT_EQ(gst_buffer_n_memory(buffer), 1u);
  GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
  // The memory is read-only because the received bytes are shared; an element that wants to write
  // must make its own copy.
  EXPECT_TRUE(GST_MEMORY_IS_READONLY(memory));
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_EQ(map.data, payload.data()) << "the buffer must view the received bytes, not a copy";
  gst_buffer_unmap(buffer, &map);
  EXPECT_EQ(payload.share_count(), shares_before + 1);
  // The buffer leaves without timestamps. The element turns on do-timestamp in its base class,
  // which stamps buffers that have none.
  EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(buffer));
  EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(buffer));
  gst_buffer_unref(buffer);
  EXPECT_EQ(payload.share_count(), shares_before);
  // Still 1 after two video frames, since the one before the caps was not counted.
  EXPECT_EQ(state_.stats.total_frames.load(), 1u);
  EXPECT_EQ(log_.count(GST_LEVEL_DEBUG, "video frame, length: 1000, set ts: 0:00:00.000000000, offset: 0"), 1u);
}

// Null means "nothing to push", so a frame without bytes must still give a real buffer of size 0.
TEST_F(FramesTest, EmptyVideoPayloadIsAnEmptyBuffer) {
  set_caps();
  GstBuffer* buffer = handle(FrameKind::VideoFrame, rt::Bytes());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(gst_buffer_get_size(buffer), 0u);
  gst_buffer_unref(buffer);
}

// Caps are set first, so that missing caps cannot be the reason for the null result. Unlike the
// codec warning, this one is logged for each frame.
TEST_F(FramesTest, DataFramesAreIgnoredWithAWarning) {
  set_caps();
  for (auto kind : {FrameKind::DataFrame, FrameKind::AuxDataFrame})
    EXPECT_EQ(handle(kind, rt::Bytes::copy_from("data")), nullptr);
  EXPECT_EQ(log_.count(GST_LEVEL_WARNING, "Non-video dataframe received"), 2u);
  EXPECT_EQ(state_.stats.total_frames.load(), 0u);
}

// With a capacity of 3, the arrivals 3, 5, 4 and 6 release 1, 2, 3 and 4. The second 2 then meets
// held frames 5 and 6 and is too late. Out of order are 5, where 4 was expected, and 4, where 6
// was expected. The total counts all 7 arrivals, dropped ones included.
TEST_F(FramesTest, ReorderingBufferDelaysAndSortsVideoFrames) {
  set_caps();
  state_.reorder_capacity = 3;
  std::vector<std::string> released;
  for (uint32_t sequence : {1u, 2u, 3u, 5u, 4u, 6u, 2u}) {
    if (GstBuffer* buffer = handle(FrameKind::VideoFrame, rt::Bytes::copy_from(std::to_string(sequence)), sequence)) {
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
      released.emplace_back(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
    }
  }
  EXPECT_EQ(released, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(state_.stats.total_frames.load(), 7u);
  EXPECT_EQ(state_.stats.too_late_total(), 1u);
  EXPECT_EQ(state_.stats.out_of_order_total(), 2u);
  // The debug line names the arrival that released a frame, not the frame released.
  EXPECT_EQ(log_.count(GST_LEVEL_DEBUG, "video frame, length: 1, set ts: 0:00:00.000000000, offset: 2"), 1u);
}

TEST_F(FramesTest, ANewRunSetsTheLastCapsAgainAndReleasesNothingOfTheLastRun) {
  state_.begin_run(3);
  set_caps(p2p::VideoCodec::H265);
  EXPECT_EQ(handle_video(10, "old 10"), "");
  EXPECT_EQ(handle_video(11, "old 11"), "");

  // The element's stop and start: the pad is deactivated, which drops its caps.
  ASSERT_NE(gst_element_set_state(harness_->element, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  // Called between the two state changes, as the element does it: the new run begins before
  // another frame is handled.
  state_.begin_run(3);
  ASSERT_NE(gst_element_set_state(harness_->element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(current_caps(), "");
  EXPECT_EQ(state_.jitter_buffer.held(), 0u);

  EXPECT_EQ(handle_video(12, "new 12"), "");
  EXPECT_EQ(current_caps(), "video/x-h265") << "the caps are set again before any buffer leaves";
  EXPECT_EQ(log_.count(GST_LEVEL_DEBUG, "Setting caps from the last metadata"), 1u);
  EXPECT_EQ(handle_video(13, "new 13"), "");
  // The third frame fills the capacity of 3 and releases 12. Had 10 and 11 survived, frame 12
  // would already have released "old 10".
  EXPECT_EQ(handle_video(14, "new 14"), "new 12");
  EXPECT_EQ(log_.count(GST_LEVEL_DEBUG, "Setting caps from the last metadata"), 1u) << "once per run";
}

TEST_F(FramesTest, ASenderThatNumbersAgainFromOneIsFollowedAndLogged) {
  set_caps();
  state_.reorder_capacity = 5;
  // Leaves 17997 to 18000 held. The restart limit is then 18000 - (5 + 300) = 17695, so the next
  // frame 1 lies far below it and begins a new numbering. Frames 1 to 4 fill the buffer, and 5 and
  // 6 release 1 and 2.
  for (uint32_t sequence = 1; sequence <= 18'000; ++sequence) handle_video(sequence, std::to_string(sequence));
  std::vector<std::string> released;
  for (uint32_t sequence = 1; sequence <= 6; ++sequence) released.push_back(handle_video(sequence, "again"));
  EXPECT_EQ(released, (std::vector<std::string>{"", "", "", "", "again", "again"}));
  EXPECT_EQ(state_.stats.too_late_total(), 0u);
  EXPECT_EQ(log_.count(GST_LEVEL_INFO, "Sender numbering restarted at 1, forgot 4 held frames"), 1u);
}

}  // namespace
}  // namespace sorvane
