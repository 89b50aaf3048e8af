#include "p2p/frame_publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/link_frame.h"

namespace p2p {
namespace {

using data_link::FrameKind;
using data_link::LinkFrame;

// A publisher on a channel of its own, with a receiver that reads what it published.
class FramePublisherTest : public ::testing::Test {
 protected:
  FramePublisherTest() {
    auto ends = rt::broadcast::channel<LinkFrame>(64);
    EXPECT_TRUE(ends.has_value());
    receiver_.emplace(std::move(ends->second));
    publisher_.emplace(std::move(ends->first), stats_, [this] { ++key_frame_requests_; });
  }

  // Everything published since the last call.
  std::vector<LinkFrame> published() {
    std::vector<LinkFrame> frames;
    while (auto frame = receiver_->try_recv()) frames.push_back(std::move(*frame));
    return frames;
  }

  static rt::Bytes bytes(std::string_view text) { return rt::Bytes::copy_from(text); }

  SendStats stats_;
  int key_frame_requests_ = 0;
  std::optional<rt::broadcast::Receiver<LinkFrame>> receiver_;
  std::optional<FramePublisher> publisher_;
};

TEST_F(FramePublisherTest, VideoFramesAreNumberedFromOneAndCounted) {
  const std::vector<std::string> payloads = {"first", "second access unit", "third"};
  for (const auto& payload : payloads) EXPECT_TRUE(publisher_->publish_frame(bytes(payload)));

  const auto frames = published();
  ASSERT_EQ(frames.size(), payloads.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i], (LinkFrame{FrameKind::VideoFrame, static_cast<uint32_t>(i + 1), bytes(payloads[i])}));
  }
  EXPECT_EQ(stats_.frames_sent.load(), 3u);
  EXPECT_EQ(stats_.bytes_sent.load(), 5u + 18u + 5u);
  EXPECT_EQ(stats_.frames_dropped.load(), 0u);
}

TEST_F(FramePublisherTest, AdmittedPeersGetTheMetadataWithTheFramesSentSoFarAndAKeyFrame) {
  EXPECT_FALSE(publisher_->peer_admitted());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(key_frame_requests_, 0) << "no stream yet, so no key frame to ask for";

  const VideoMeta meta{.codec = VideoCodec::H265, .width = 640, .height = 360, .codec_data = bytes("config")};
  EXPECT_TRUE(publisher_->publish_meta(meta));
  EXPECT_EQ(key_frame_requests_, 1);
  EXPECT_TRUE(publisher_->publish_frame(bytes("a")));
  EXPECT_TRUE(publisher_->publish_frame(bytes("b")));
  EXPECT_TRUE(publisher_->peer_admitted());
  EXPECT_EQ(key_frame_requests_, 2);

  const auto frames = published();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], (LinkFrame{FrameKind::VideoMetaFrame, 0, encode_video_meta(meta)}));
  VideoMeta later = meta;
  later.sent_frames = 2;
  EXPECT_EQ(frames[3], (LinkFrame{FrameKind::VideoMetaFrame, 0, encode_video_meta(later)}));
  EXPECT_EQ(stats_.metadata_sent.load(), 2u);
}

// Admissions in a burst (a member reconnecting in a loop) cost one announcement a second: the first at
// once, the others together with the first frame after the interval.
TEST(FramePublisherAdmissions, AreAnnouncedAtMostOncePerInterval) {
  auto ends = rt::broadcast::channel<LinkFrame>(256);
  ASSERT_TRUE(ends.has_value());
  auto& receiver = ends->second;
  SendStats stats;
  int key_frames = 0;
  auto now = std::chrono::steady_clock::time_point{};
  FramePublisher publisher(std::move(ends->first), stats, [&] { ++key_frames; }, [&] { return now; });
  ASSERT_TRUE(publisher.publish_meta(VideoMeta{.codec = VideoCodec::H264, .width = 64, .height = 64}));

  struct Step {
    int at_ms;
    bool admission;  // else a frame
    uint64_t metadata_after;
    int key_frames_after;
  };
  const std::vector<Step> steps = {
      {0, true, 2, 2},       // the first admission is announced at once
      {100, true, 2, 2},     // within the interval: deferred
      {200, true, 2, 2},
      {500, false, 2, 2},    // a frame before the interval is over carries nothing more
      {1000, false, 3, 3},   // the first frame after it carries the deferred announcement
      {1100, false, 3, 3},   // once
      {2500, true, 4, 4},    // a later admission is announced at once again
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.at_ms);
    EXPECT_TRUE(step.admission ? publisher.peer_admitted() : publisher.publish_frame(rt::Bytes::copy_from("f")));
    EXPECT_EQ(stats.metadata_sent.load(), step.metadata_after);
    EXPECT_EQ(key_frames, step.key_frames_after);
  }
  std::vector<FrameKind> kinds;
  while (auto frame = receiver.try_recv()) kinds.push_back(frame->kind);
  const std::vector<FrameKind> expected = {FrameKind::VideoMetaFrame, FrameKind::VideoMetaFrame, FrameKind::VideoFrame,
                                           FrameKind::VideoMetaFrame, FrameKind::VideoFrame, FrameKind::VideoFrame,
                                           FrameKind::VideoMetaFrame};
  EXPECT_EQ(kinds, expected) << "the deferred metadata goes out before the frame that carries it";
}

// Frames the connections dropped leave receivers unable to decode until a key frame: the next frame
// asks for one, at most once per interval, and drops within it are answered by the first frame after it.
TEST(FramePublisherLinkDrops, AskForAKeyFrameAtMostOncePerInterval) {
  auto ends = rt::broadcast::channel<LinkFrame>(256);
  ASSERT_TRUE(ends.has_value());
  auto& receiver = ends->second;
  SendStats stats;
  int key_frames = 0;
  uint64_t link_drops = 0;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = start;
  FramePublisher publisher(std::move(ends->first), stats, [&] { ++key_frames; }, [&] { return now; },
                           [&] { return link_drops; });

  struct Step {
    int at_ms;
    uint64_t drops;  // the connections' count when the frame is published
    int key_frames_after;
  };
  const std::vector<Step> steps = {
      {0, 0, 0},      // nothing dropped
      {100, 3, 1},    // the first drops: at once
      {200, 3, 1},    // no new drop
      {300, 5, 1},    // new drops within the interval wait
      {1099, 6, 1},
      {1100, 6, 2},   // answered by the first frame after it
      {1200, 6, 2},   // once
      {5000, 7, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now = start + std::chrono::milliseconds(step.at_ms);
    link_drops = step.drops;
    ASSERT_TRUE(publisher.publish_frame(rt::Bytes::copy_from("f")));
    EXPECT_EQ(key_frames, step.key_frames_after);
  }
  for (const auto& step : steps) {
    auto frame = receiver.try_recv();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->published, start + std::chrono::milliseconds(step.at_ms)) << "stamped when published";
  }
}

TEST_F(FramePublisherTest, DroppedFramesAreCountedAndLeaveAGapInTheNumbers) {
  const size_t too_large = data_link::MAX_FRAME_LENGTH - data_link::FRAME_HEADER_LENGTH + 1;
  EXPECT_FALSE(publisher_->publish_frame(rt::Bytes::adopt(std::vector<uint8_t>(too_large))));
  publisher_->count_dropped();
  EXPECT_TRUE(publisher_->publish_frame(bytes("fits")));
  auto frames = published();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 3u);

  receiver_->close();
  EXPECT_FALSE(publisher_->publish_frame(bytes("after close")));
  EXPECT_FALSE(publisher_->publish_meta(VideoMeta{}));
  EXPECT_FALSE(publisher_->peer_admitted());
  EXPECT_EQ(key_frame_requests_, 1) << "only the new stream's metadata asks for a key frame";
  EXPECT_EQ(stats_.frames_sent.load(), 1u);
  EXPECT_EQ(stats_.frames_dropped.load(), 3u);
  EXPECT_EQ(stats_.metadata_sent.load(), 0u);
}

}  // namespace
}  // namespace p2p
