/*
 * Feeds a SenderFollower metadata and video frames from made-up senders and checks the FollowStep
 * that each call returns, along with the counters. Time is the fixture's now_, handed to each
 * call, so a sender falls silent when a test adds to it and nothing sleeps. A sender is a
 * FrameOrigin, a peer id with a connection number, which lets a test reconnect the same peer.
 * SetUp begins a run with default settings; a test that needs a named sender or a timeout begins
 * another before it feeds anything.
 */
#include "gst-plugin/src/p2psrc/sender_follower.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netstack/identity/keypair.h"

namespace sorvane {
namespace {

using p2p::data_link::FrameOrigin;
using Verdict = FollowStep::Verdict;

// Nanoseconds in a millisecond: now_ and timeout_ns are in nanoseconds, so 2000 * MS is two
// seconds.
constexpr uint64_t MS = 1'000'000;
// Annex-B access units: an H.264 IDR picture after its SPS, and a non-IDR slice.
const std::vector<uint8_t> KEY = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
// What video() sends by default; it cannot end a wait for a key frame, so tests pass KEY where
// that matters.
const std::vector<uint8_t> DELTA = {0, 0, 0, 1, 0x41, 0x9a};

// The follower is given the bare pointer, so the caller's shared_ptr has to outlive the call.
std::shared_ptr<const FrameOrigin> origin_of(const netstack::PeerId& peer, netstack::ConnectionId connection) {
  return std::make_shared<const FrameOrigin>(FrameOrigin{peer, connection});
}

// A fresh key pair each time, so no two senders of a test share an id.
netstack::PeerId new_peer() { return netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key()); }

p2p::VideoMeta meta_of(uint32_t width, p2p::VideoCodec codec = p2p::VideoCodec::H264) {
  return p2p::VideoMeta{.codec = codec, .width = width};
}

class SenderFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override { follower_.begin_run({}); }

  FollowStep meta(const std::shared_ptr<const FrameOrigin>& from, p2p::VideoMeta meta) {
    return follower_.on_meta(from.get(), std::move(meta), now_);
  }
  FollowStep video(const std::shared_ptr<const FrameOrigin>& from, const std::vector<uint8_t>& payload = DELTA) {
    return follower_.on_video(from.get(), payload, now_);
  }

  // Stays declared before follower_, which is built from it: members are initialised in
  // declaration order.
  FollowCounters counters_;
  SenderFollower follower_{counters_};
  // Stands still unless a test adds to it, so calls in a row happen at the same instant.
  uint64_t now_ = 1000 * MS;
  netstack::PeerId peer_a_ = new_peer();
  netstack::PeerId peer_b_ = new_peer();
  std::shared_ptr<const FrameOrigin> a_ = origin_of(peer_a_, 1);
  std::shared_ptr<const FrameOrigin> b_ = origin_of(peer_b_, 2);
};

TEST_F(SenderFollowerTest, TheFirstSenderWithMetadataIsFollowedAndOthersAreDroppedAndCounted) {
  EXPECT_EQ(video(a_).verdict, Verdict::NoCaps) << "nothing to follow before any metadata";
  FollowStep first = meta(a_, meta_of(640));
  EXPECT_EQ(first.verdict, Verdict::MetaApplied);
  ASSERT_TRUE(first.caps.has_value());
  EXPECT_EQ(first.caps->width, 640u);
  EXPECT_FALSE(first.switched);
  EXPECT_EQ(follower_.followed_sender(), peer_a_.to_base58());

  FollowStep other_meta = meta(b_, meta_of(1920));
  EXPECT_EQ(other_meta.verdict, Verdict::MetaKept);
  EXPECT_FALSE(other_meta.caps.has_value()) << "another sender's metadata leaves the caps";
  // A delta frame passes here: only a sender that takes over from another has to begin with a key
  // frame.
  EXPECT_EQ(video(a_).verdict, Verdict::Pass) << "the first sender starts without waiting for a key frame";
  EXPECT_EQ(video(b_, KEY).verdict, Verdict::OtherSender);
  EXPECT_EQ(video(b_).verdict, Verdict::OtherSender);
  // The two frames of b. Its metadata, and a's early frame with the verdict NoCaps, do not count
  // here.
  EXPECT_EQ(counters_.other_sender_drops.load(), 2u);
  EXPECT_EQ(counters_.switches.load(), 0u);
}

TEST_F(SenderFollowerTest, TheNamedSenderIsTheOnlyOneFollowed) {
  // Replaces the default settings of SetUp, under which a would be followed as the first to send
  // metadata.
  follower_.begin_run(FollowSettings{.sender = peer_b_});
  EXPECT_EQ(meta(a_, meta_of(640)).verdict, Verdict::MetaKept);
  EXPECT_EQ(video(a_).verdict, Verdict::OtherSender);
  FollowStep named = meta(b_, meta_of(1920));
  EXPECT_EQ(named.verdict, Verdict::MetaApplied);
  EXPECT_EQ(named.caps->width, 1920u);
  EXPECT_EQ(video(b_).verdict, Verdict::Pass);
  follower_.peer_disconnected(peer_b_);
  EXPECT_EQ(video(a_, KEY).verdict, Verdict::OtherSender) << "the named sender's departure does not hand over";
  EXPECT_EQ(follower_.followed_sender(), "");
}

// The followed sender leaves, or falls silent: the next sender whose metadata is known is followed,
// its caps come with the next frame, and nothing of it passes before its key frame.
TEST_F(SenderFollowerTest, AnotherSenderTakesOverFromItsNextKeyFrame) {
  struct Case {
    const char* name;
    bool by_disconnection;
  };
  // Both cases use the same follower and counters. begin_run clears the choice of sender, so a is
  // followed again in the second case although b had taken over in the first.
  for (const Case& c : {Case{"disconnection", true}, Case{"silence", false}}) {
    SCOPED_TRACE(c.name);
    follower_.begin_run(FollowSettings{.timeout_ns = 2000 * MS});
    ASSERT_EQ(meta(a_, meta_of(640)).verdict, Verdict::MetaApplied);
    // b's metadata has to be known before a goes: the caps of the takeover, width 1920, are taken
    // from it.
    ASSERT_EQ(meta(b_, meta_of(1920)).verdict, Verdict::MetaKept);
    ASSERT_EQ(video(a_).verdict, Verdict::Pass);
    if (c.by_disconnection) {
      follower_.peer_disconnected(peer_a_);
    } else {
      // a's last frame came at T. At T + 1999 ms the 2000 ms timeout has not run out and b is
      // refused; 2 ms later, at T + 2001 ms, it has.
      now_ += 1999 * MS;
      ASSERT_EQ(video(b_).verdict, Verdict::OtherSender) << "not silent yet";
      now_ += 2 * MS;
    }
    // This delta frame triggers the switch but is itself dropped, so its step has to carry the new
    // caps and the restart even though nothing is pushed.
    FollowStep taken_over = video(b_);
    EXPECT_EQ(taken_over.verdict, Verdict::BeforeKeyFrame);
    EXPECT_TRUE(taken_over.switched);
    EXPECT_TRUE(taken_over.restart) << "the reordering buffer starts afresh with the new sender";
    ASSERT_TRUE(taken_over.caps.has_value());
    EXPECT_EQ(taken_over.caps->width, 1920u);
    EXPECT_EQ(follower_.followed_sender(), peer_b_.to_base58());
    FollowStep key = video(b_, KEY);
    EXPECT_EQ(key.verdict, Verdict::Pass);
    // The caps were handed out with the step that switched and are not repeated.
    EXPECT_FALSE(key.caps.has_value());
    EXPECT_EQ(video(b_).verdict, Verdict::Pass);
    EXPECT_EQ(video(a_, KEY).verdict, Verdict::OtherSender) << "the first sender does not take it back";
  }
  // One switch and one dropped delta frame in each of the two cases; begin_run does not reset the
  // counters.
  EXPECT_EQ(counters_.switches.load(), 2u);
  EXPECT_EQ(counters_.before_key_frame_drops.load(), 2u);
}

TEST_F(SenderFollowerTest, TheFollowedSenderOnANewConnectionRestartsTheReordering) {
  ASSERT_EQ(meta(a_, meta_of(640)).verdict, Verdict::MetaApplied);
  EXPECT_FALSE(video(a_).restart);
  // The same peer id on connection 9 instead of 1: still the followed sender, so its delta frame
  // passes without a key frame, but the reordering starts over, once.
  auto reconnected = origin_of(peer_a_, 9);
  FollowStep step = video(reconnected);
  EXPECT_EQ(step.verdict, Verdict::Pass);
  EXPECT_TRUE(step.restart);
  EXPECT_FALSE(video(reconnected).restart);
  EXPECT_EQ(counters_.buffer_restarts.load(), 1u);
}

TEST_F(SenderFollowerTest, ASenderWithAnUnsupportedCodecIsSkipped) {
  // A cast value plays a codec without caps; the step hands its number back.
  FollowStep unsupported = meta(a_, meta_of(640, static_cast<p2p::VideoCodec>(7)));
  EXPECT_EQ(unsupported.verdict, Verdict::UnsupportedCodec);
  EXPECT_TRUE(unsupported.first_unsupported);
  EXPECT_EQ(unsupported.unsupported_codec, 7u);
  EXPECT_FALSE(unsupported.caps.has_value());
  EXPECT_FALSE(meta(a_, meta_of(640, static_cast<p2p::VideoCodec>(7))).first_unsupported) << "warned once";
  EXPECT_EQ(meta(b_, meta_of(1920)).verdict, Verdict::MetaApplied);
  EXPECT_EQ(video(a_).verdict, Verdict::OtherSender);
  EXPECT_EQ(video(b_).verdict, Verdict::Pass);
  // Both messages of a count, though only the first was flagged for a warning.
  EXPECT_EQ(counters_.unsupported_codecs.load(), 2u);

  // The followed sender changing to a codec without caps gives way to the next one.
  FollowStep followed_unsupported = meta(b_, meta_of(1920, static_cast<p2p::VideoCodec>(9)));
  // a never announced a usable codec, so no sender is left to follow and b's next frame finds no
  // caps.
  EXPECT_EQ(followed_unsupported.verdict, Verdict::UnsupportedCodec);
  EXPECT_EQ(follower_.followed_sender(), "");
  EXPECT_EQ(video(b_).verdict, Verdict::NoCaps);
}

TEST_F(SenderFollowerTest, OnlyTheSendersHeardFromLastAreRemembered) {
  ASSERT_EQ(meta(a_, meta_of(640)).verdict, Verdict::MetaApplied);
  // Each sender is heard from at its own instant, so which one is the oldest is never a tie.
  now_ += MS;
  ASSERT_EQ(meta(b_, meta_of(1920)).verdict, Verdict::MetaKept);
  std::vector<netstack::PeerId> crowd;
  // With a and b this makes one sender more than is remembered: for a limit of 4, 3 here and 5 in
  // all. b gives way, though a was heard from earlier, because a is being followed.
  for (size_t i = 0; i + 1 < MAX_REMEMBERED_SENDERS; ++i) {
    now_ += MS;
    crowd.push_back(new_peer());
    ASSERT_EQ(meta(origin_of(crowd.back(), 10 + i), meta_of(100)).verdict, Verdict::MetaKept);
  }
  // The crowd leaves before a does; otherwise one of them would take over and b's frame would get
  // OtherSender instead of NoCaps.
  for (const auto& peer : crowd) follower_.peer_disconnected(peer);
  follower_.peer_disconnected(peer_a_);
  EXPECT_EQ(video(b_, KEY).verdict, Verdict::NoCaps) << "b was forgotten, its metadata with it";
  EXPECT_EQ(meta(b_, meta_of(1920)).verdict, Verdict::MetaApplied);
}

TEST_F(SenderFollowerTest, ANewRunTakesTheLastRunsMetadataForASenderThatSendsNone) {
  ASSERT_EQ(meta(a_, meta_of(640)).verdict, Verdict::MetaApplied);
  // Drops the followed sender but keeps the metadata last applied, so b's first frame gets a's
  // width of 640, marked as coming from the last run.
  follower_.begin_run({});
  FollowStep first = video(b_);
  EXPECT_EQ(first.verdict, Verdict::Pass);
  ASSERT_TRUE(first.caps.has_value());
  EXPECT_EQ(first.caps->width, 640u);
  EXPECT_TRUE(first.caps_of_last_run);
  EXPECT_EQ(follower_.followed_sender(), peer_b_.to_base58());
}

}  // namespace
}  // namespace sorvane
