// Per-connection statistics between two real nodes on loopback: each side lists the other, admitted,
// with the frames and bytes that went between them and a round-trip time from ping, until the
// connection closes.
#include <gtest/gtest.h>

#include "tests/node/node_fixture.h"
#include "tests/support/eventually.h"

namespace p2p::testing {
namespace {

using data_link::FrameKind;

// The only entry of `node`'s statistics, if it has exactly one.
std::optional<p2p::PeerStats> only_entry(const p2p::NodeHandle& node) {
  auto all = node.peer_stats();
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

TEST(NodePeerStatsTest, EachSideListsTheOtherWithItsTrafficAndRoundTripTimeUntilItLeaves) {
  Group group;
  const auto before = std::chrono::system_clock::now();
  auto receiver = start_node(loopback_config(group));
  auto receiver_peers = receiver.handle.peer_notifications();
  auto frames = receiver.handle.frame_receiver();
  auto sender = start_node(loopback_config(group, {receiver.address}));
  auto sender_peers = sender.handle.peer_notifications();
  ASSERT_TRUE(wait_notification(sender_peers, true));
  ASSERT_TRUE(wait_notification(receiver_peers, true));

  constexpr uint32_t FRAMES = 12;
  uint64_t payload_bytes = 0;
  auto publisher = sender.handle.frame_sender();
  for (uint32_t sequence = 1; sequence <= FRAMES; ++sequence) {
    const auto frame = make_frame(FrameKind::VideoFrame, sequence, 500 * sequence, 9);
    payload_bytes += frame.payload.size();
    ASSERT_TRUE(publisher.try_publish(frame).has_value());
  }
  rt::CancellationToken never;
  for (uint32_t received = 0; received < FRAMES; ++received)
    ASSERT_EQ(receiver.handle.wait_frame(frames, 20s, never).kind, rt::broadcast::WaitKind::Item);

  struct Side {
    const char* name;
    RunningNode* node;
    RunningNode* other;
    uint64_t frames_sent, bytes_sent, frames_received, bytes_received;
  };
  const Side sides[] = {
      {"sender", &sender, &receiver, FRAMES, payload_bytes, 0, 0},
      {"receiver", &receiver, &sender, 0, 0, FRAMES, payload_bytes},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    const auto& node = side.node->handle;
    // The counters and the first ping settle on the node's threads; wait for both.
    ASSERT_TRUE(test_support::eventually([&] {
      auto entry = only_entry(node);
      return entry && entry->rtt_last && entry->frames_sent == side.frames_sent &&
             entry->frames_received == side.frames_received;
    })) << "entries: " << node.peer_stats().size();
    const auto entry = *only_entry(node);
    EXPECT_EQ(entry.peer_id, side.other->handle.local_peer_id());
    EXPECT_TRUE(entry.address.starts_with("/ip4/127.0.0.1/udp/")) << entry.address;
    EXPECT_TRUE(entry.admitted);
    EXPECT_GE(entry.connected_since, before);
    EXPECT_LE(entry.connected_since, std::chrono::system_clock::now());
    EXPECT_EQ(entry.bytes_sent, side.bytes_sent);
    EXPECT_EQ(entry.bytes_received, side.bytes_received);
    EXPECT_GT(entry.rtt_last->count(), 0);
    ASSERT_TRUE(entry.rtt_smoothed);
    EXPECT_GT(entry.rtt_smoothed->count(), 0);
  }

  sender.handle.stop();
  EXPECT_TRUE(sender.handle.peer_stats().empty());
  EXPECT_TRUE(test_support::eventually([&] { return receiver.handle.peer_stats().empty(); }))
      << "the sender's entry outlived its connection";
}

}  // namespace
}  // namespace p2p::testing
