#include "p2p/src/data_link/send_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::data_link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A frame named by its sequence number, published `age` before `now` (no publication time when absent).
struct Waiting {
  FrameKind kind;
  uint32_t sequence;
  std::optional<Clock::duration> age;
  size_t payload_bytes = 1;
};

std::deque<LinkFrame> frames_of(const std::vector<Waiting>& waiting, Clock::time_point now) {
  std::deque<LinkFrame> frames;
  for (const auto& w : waiting) {
    LinkFrame frame{w.kind, w.sequence, rt::Bytes::copy_from(std::string(w.payload_bytes, 'x'))};
    if (w.age) frame.published = now - *w.age;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<uint32_t> sequences(const std::deque<LinkFrame>& frames) {
  std::vector<uint32_t> numbers;
  for (const auto& frame : frames) numbers.push_back(frame.sequence);
  return numbers;
}

constexpr auto VIDEO = FrameKind::VideoFrame;
constexpr auto META = FrameKind::VideoMetaFrame;
constexpr auto DATA = FrameKind::DataFrame;

TEST(SendPolicyTest, OnlyLiveVideoPastTheAgeBoundIsTooOld) {
  struct Case {
    const char* name;
    std::vector<Waiting> waiting;
    std::vector<uint32_t> kept;
  };
  // This is 201 ms; too_old compares strictly, so a frame aged exactly 200 ms would stay.
  const auto past = MAX_FRAME_AGE + 1ms;
  const std::vector<Case> cases = {
      {"fresh video stays", {{VIDEO, 1, 0ms}, {VIDEO, 2, MAX_FRAME_AGE - 1ms}}, {1, 2}},
      {"old video goes wherever it waits", {{VIDEO, 1, past}, {VIDEO, 2, 10ms}, {VIDEO, 3, past}}, {2}},
      {"metadata and data frames are never too old", {{META, 1, 5s}, {DATA, 2, 5s}, {VIDEO, 3, 5s}}, {1, 2}},
      {"video without a publication time stays", {{VIDEO, 1, std::nullopt}, {VIDEO, 2, past}}, {1}},
  };
  // One clock reading both dates the frames and judges them, so a slow run cannot push the 199 ms
  // frame over the bound.
  const auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = frames_of(c.waiting, now);
    const uint64_t dropped = drop_too_old(frames, now);
    EXPECT_EQ(sequences(frames), c.kept);
    EXPECT_EQ(dropped, c.waiting.size() - c.kept.size());
  }
}

TEST(SendPolicyTest, ALiveFrameThatWaitedTooLongOrHasEnoughBehindItGivesWay) {
  struct Case {
    const char* name;
    std::vector<Waiting> waiting;
    std::vector<uint32_t> kept;
    uint64_t link_bytes_per_second = 0;  // not measured
  };
  const auto waited = MAX_WAIT_BEHIND_NEWER + 1ms;
  const auto young = MAX_WAIT_BEHIND_NEWER - 1ms;
  // One of them behind a frame holds half the byte bound, two of them reach it.
  const size_t half = MAX_BYTES_BEHIND_NEWER / 2 - FRAME_HEADER_LENGTH;
  const std::vector<Case> cases = {
      {"nothing waits", {}, {}},
      {"the newest stays, however long it waited", {{VIDEO, 1, waited}}, {1}},
      {"young frames all wait their turn", {{VIDEO, 1, young}, {VIDEO, 2, 5ms}, {VIDEO, 3, 0ms}}, {1, 2, 3}},
      {"frames that waited too long give way", {{VIDEO, 1, waited + 20ms}, {VIDEO, 2, waited}, {VIDEO, 3, young}, {VIDEO, 4, 0ms}},
       {3, 4}},
      {"metadata and data keep their places", {{VIDEO, 1, waited}, {META, 2, waited}, {VIDEO, 3, 10ms}, {DATA, 4, waited}},
       {2, 3, 4}},
      {"frames after the newest live one are not live", {{VIDEO, 1, waited}, {VIDEO, 2, waited}, {META, 3, waited}},
       {2, 3}},
      {"frames without a publication time are kept",
       {{VIDEO, 1, std::nullopt}, {VIDEO, 2, waited}, {VIDEO, 3, std::nullopt}, {VIDEO, 4, 10ms}},
       {1, 3, 4}},
      {"young frames give way once the newer ones hold enough bytes",
       {{VIDEO, 1, 3ms, half}, {VIDEO, 2, 2ms, half}, {VIDEO, 3, 1ms, half}, {VIDEO, 4, 0ms, half}}, {3, 4}},
      {"with frames that large only the newest waits",
       {{VIDEO, 1, 2ms, MAX_BYTES_BEHIND_NEWER}, {META, 2, 1ms, MAX_BYTES_BEHIND_NEWER}, {VIDEO, 3, 0ms, MAX_BYTES_BEHIND_NEWER}},
       {2, 3}},
      {"bytes of other kinds do not count", {{VIDEO, 1, 2ms}, {DATA, 2, 1ms, 2 * MAX_BYTES_BEHIND_NEWER}, {VIDEO, 3, 0ms}},
       {1, 2, 3}},
      // 4 kB behind a frame: 4 ms at 1 MB/s, 400 ms at 10 kB/s.
      {"small frames behind one that waited (after a key frame) all go on a link that carries them at once",
       {{VIDEO, 1, waited + 60ms, 2000}, {VIDEO, 2, waited + 30ms, 2000}, {VIDEO, 3, waited, 2000}, {VIDEO, 4, 0ms, 2000}},
       {1, 2, 3, 4},
       1'000'000},
      {"newer frames the link needs longer than the wait to carry push out those that waited",
       {{VIDEO, 1, waited, 2000}, {VIDEO, 2, young, 2000}, {VIDEO, 3, 0ms, 2000}},
       {2, 3},
       10'000},
      {"the byte bound holds on a fast link", {{VIDEO, 1, 1ms, half}, {VIDEO, 2, 0ms, half}, {VIDEO, 3, 0ms, half}},
       {2, 3},
       1'000'000'000},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = frames_of(c.waiting, now);
    const uint64_t dropped = drop_superseded(frames, now, c.link_bytes_per_second);
    EXPECT_EQ(sequences(frames), c.kept);
    EXPECT_EQ(dropped, c.waiting.size() - c.kept.size());
  }
}

}  // namespace
}  // namespace p2p::data_link
