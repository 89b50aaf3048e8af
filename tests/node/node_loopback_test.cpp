// Real nodes on loopback: admission, frames end to end, rejection, and the shutdown sequence.
#include <gtest/gtest.h>

#include "p2p/frame_origin.h"
#include "tests/node/node_fixture.h"
#include "tests/node/rogue_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_thread.h"

namespace p2p::testing {
namespace {

using data_link::FrameKind;
using p2p::WaitOutcome;

// Tests that read the log take a mark first and search from there, so lines left by an earlier
// test do not count.
class NodeLoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::install("info,p2p=debug,p2p::data_link=trace"); }
  LogCapture& log = LogCapture::install("info,p2p=debug,p2p::data_link=trace");
};

// Receives `count` frames (no overflow expected) or fails the test.
std::vector<data_link::LinkFrame> receive(p2p::NodeHandle& node, p2p::FrameReceiver& receiver,
                                          size_t count) {
  std::vector<data_link::LinkFrame> frames;
  rt::CancellationToken never;
  while (frames.size() < count) {
    // The token is never cancelled, and the 20 seconds start again for each frame.
    auto outcome = node.wait_frame(receiver, 20s, never);
    // An overflow ends up here too. The frames received so far are still returned, so callers
    // check the size before they index the result.
    if (outcome.kind != rt::broadcast::WaitKind::Item) {
      ADD_FAILURE() << "wait_frame ended with kind " << static_cast<int>(outcome.kind) << " after " << frames.size()
                    << " frames";
      break;
    }
    frames.push_back(std::move(*outcome.item));
  }
  return frames;
}

// Publishes a metadata frame and `count` video frames of growing sizes; returns them.
std::vector<data_link::LinkFrame> publish_stream(p2p::NodeHandle& sender, size_t count) {
  std::vector<data_link::LinkFrame> sent;
  // Sequence 0 puts the metadata frame first once received frames are sorted by sequence, the same
  // place it has in the returned vector.
  sent.push_back(make_frame(FrameKind::VideoMetaFrame, 0, 40, 7));
  // Sizes run from 1997 bytes for sequence 1 to 60820 for sequence 60, so one burst mixes short
  // and long frames.
  for (uint32_t sequence = 1; sequence <= count; ++sequence)
    sent.push_back(make_frame(FrameKind::VideoFrame, sequence, 1000 + 997 * sequence, 3));
  auto publisher = sender.frame_sender();
  for (const auto& frame : sent) EXPECT_TRUE(publisher.try_publish(frame).has_value());
  return sent;
}

TEST_F(NodeLoopbackTest, StopWithoutPeersEndsAfterTheShutdownLine) {
  const size_t from = log.mark();
  Group group;
  {
    auto node = start_node(loopback_config(group));
    // Stopped explicitly, then destroyed at the closing brace, so the log is read only when the
    // node is gone.
    node.handle.stop();
  }
  const std::vector<std::string> expected = {"Listening on: /ip4/127.0.0.1/udp/0/quic-v1", "Starting swarm event loop",
                                             "Shutdown, connected peers: 0", "Swarm event loop thread stopped"};
  // Each search starts one past the previous hit, so the four lines must appear in this order and
  // not merely exist.
  size_t at = from;
  for (const auto& line : expected) {
    auto found = log.find(line, at);
    ASSERT_TRUE(found) << "missing, or out of order: " << line;
    at = *found + 1;
  }
  // With no peers connected there is nothing to drain, and the line that
  // StopWithTwoPeersClosesThemAndDrains requires must be absent.
  EXPECT_TRUE(log.containing({"Graceful shutdown complete"}, from).empty());
}

// Compares kind, sequence and payload, where a difference in length also counts as unequal. The
// origin is not compared. The checks are non-fatal, so one bad frame does not hide the next.
void expect_same(const data_link::LinkFrame& received, const data_link::LinkFrame& sent) {
  EXPECT_EQ(received.kind, sent.kind) << "frame " << sent.sequence;
  EXPECT_EQ(received.sequence, sent.sequence);
  EXPECT_TRUE(std::ranges::equal(received.payload.span(), sent.payload.span())) << "frame " << sent.sequence;
}

// One sender, two receivers. Frames published one at a time arrive in publishing order; a burst goes
// out in batches on streams that the receivers read side by side, so only its contents are compared.
TEST_F(NodeLoopbackTest, MembersAdmitEachOtherAndFramesArriveByteIdentical) {
  Group group;
  auto receiver_a = start_node(loopback_config(group));
  auto receiver_b = start_node(loopback_config(group));
  auto sender = start_node(loopback_config(group, {receiver_a.address, receiver_b.address}));
  auto sender_peers = sender.handle.peer_notifications();
  std::vector<RunningNode*> receivers = {&receiver_a, &receiver_b};
  std::vector<p2p::FrameReceiver> frame_receivers;
  // Both receivers are taken before anything is published, so neither can miss the first frame.
  for (auto* receiver : receivers) frame_receivers.push_back(receiver->handle.frame_receiver());
  // One notification for each receiver. Publishing after the first one alone could leave the
  // second receiver without the early frames.
  for (int admitted = 0; admitted < 2; ++admitted) ASSERT_TRUE(wait_notification(sender_peers, true));

  auto publisher = sender.handle.frame_sender();
  for (uint32_t sequence = 1; sequence <= 20; ++sequence) {
    const auto frame = make_frame(FrameKind::VideoFrame, sequence, 100 * sequence * sequence, 5);
    ASSERT_TRUE(publisher.try_publish(frame).has_value());
    // Both receivers must have the frame before the next one is published. With a single frame
    // under way at a time, order can be checked without sorting. Sizes here go from 100 bytes to
    // 40000.
    for (size_t i = 0; i < receivers.size(); ++i) {
      SCOPED_TRACE("receiver " + std::to_string(i));
      auto received = receive(receivers[i]->handle, frame_receivers[i], 1);
      ASSERT_EQ(received.size(), 1u);
      expect_same(received[0], frame);
    }
  }

  const auto burst = publish_stream(sender.handle, 60);
  for (size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE("burst, receiver " + std::to_string(i));
    // The single frames were all taken above, so this reads just the 61 frames of the burst: one
    // metadata frame and 60 video frames.
    auto received = receive(receivers[i]->handle, frame_receivers[i], burst.size());
    ASSERT_EQ(received.size(), burst.size());
    // The sequences 0 to 60 are distinct, so sorting restores publishing order and received[k]
    // pairs with burst[k].
    std::ranges::sort(received, {}, &data_link::LinkFrame::sequence);
    for (size_t k = 0; k < burst.size(); ++k) expect_same(received[k], burst[k]);
  }
}

// Two nodes that dial each other at once hold two admitted connections; each frame still arrives once.
TEST_F(NodeLoopbackTest, NodesThatDialEachOtherDeliverEachFrameOnce) {
  Group group;
  auto config_a = loopback_config(group);
  auto config_b = loopback_config(group);
  // Each configuration has to name the other node's address before either node runs, so the ports
  // are chosen up front instead of being left to the system.
  const uint16_t port_a = free_udp_port();
  const uint16_t port_b = free_udp_port();
  // The address ends in the peer id derived from that node's own key pair, which is known before
  // the node starts.
  auto address_of = [](const swarm::NodeConfig& config, uint16_t port) {
    return *netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1/p2p/" +
                                       peer_id_of(config.identity_keypair));
  };
  config_a.dial_addresses = {address_of(config_b, port_b)};
  config_b.dial_addresses = {address_of(config_a, port_a)};
  // Both nodes log to the same capture, so two connections with two sides each give the 4
  // admission lines awaited below.
  const size_t from = log.mark();
  auto node_a = start_node(std::move(config_a), port_a);
  auto node_b = start_node(std::move(config_b), port_b);
  auto frames_at_b = node_b.handle.frame_receiver();
  // Both dials complete: two connections, each admitted on both sides.
  ASSERT_TRUE(test_support::eventually(
      [&] { return log.containing({"Valid auth, allowing connection"}, from).size() >= 4; }, 20s))
      << "admissions seen: " << log.containing({"Valid auth, allowing connection"}, from).size();

  auto publisher = node_a.handle.frame_sender();
  for (uint32_t sequence = 1; sequence <= 20; ++sequence) {
    const auto frame = make_frame(FrameKind::VideoFrame, sequence, 500, 9);
    ASSERT_TRUE(publisher.try_publish(frame).has_value());
    // Exactly one frame is taken for each one published. A second copy of frame 5 would be read
    // where frame 6 is expected and fail the comparison.
    auto received = receive(node_b.handle, frames_at_b, 1);
    ASSERT_EQ(received.size(), 1u);
    expect_same(received[0], frame);
  }
  rt::CancellationToken never;
  // A second copy of the last frame has no successor to collide with, so it needs this extra wait.
  const auto extra = node_b.handle.wait_frame(frames_at_b, 500ms, never);
  EXPECT_EQ(extra.kind, rt::broadcast::WaitKind::TimedOut)
      << "a frame arrived twice: sequence " << (extra.item ? extra.item->sequence : 0);
}

// A frame travels on a stream of its own, and each small packet of a stream costs both ends a send and
// a wake-up. Frames of one datagram each, sent one at a time and counted at a relay between the nodes:
// the sender's data and end leave in one datagram, the receiver's acknowledgement, protocol answer and
// end of the stream in another, the sender's acknowledgement of them in a third. With each of those
// sent on its own a frame took about five.
TEST_F(NodeLoopbackTest, EachFrameOfOneDatagramTakesAboutThreeBothWays) {
  constexpr uint32_t FRAMES = 40;
  constexpr uint32_t WARM_UP = 10;     // the handshake's tail and the first, negotiated stream
  constexpr size_t FRAME_BYTES = 800;  // with the stream's headers, one datagram
  // A late acknowledgement or a ping adds a datagram now and then.
  constexpr double MAX_DATAGRAMS_PER_FRAME = 4.0;
  Group group;
  auto receiver_config = loopback_config(group);
  const std::string receiver_id = peer_id_of(receiver_config.identity_keypair);
  const uint16_t receiver_port = free_udp_port();
  auto receiver = start_node(std::move(receiver_config), receiver_port);
  auto relay_started = test_support::RelayThread::start(receiver_port);
  ASSERT_TRUE(relay_started) << relay_started.error();
  auto& relay = **relay_started;
  auto through_relay = netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(relay.port()) +
                                                  "/quic-v1/p2p/" + receiver_id);
  ASSERT_TRUE(through_relay.has_value());
  auto sender = start_node(loopback_config(group, {*through_relay}));
  auto sender_peers = sender.handle.peer_notifications();
  auto frames = receiver.handle.frame_receiver();
  ASSERT_TRUE(wait_notification(sender_peers, true));

  auto publisher = sender.handle.frame_sender();
  uint64_t to_sender_before = 0;
  uint64_t to_receiver_before = 0;
  for (uint32_t sequence = 1; sequence <= FRAMES; ++sequence) {
    if (sequence == WARM_UP + 1) {
      to_sender_before = relay.counters(relay::Direction::ToClient).forwarded;
      to_receiver_before = relay.counters(relay::Direction::ToServer).forwarded;
    }
    const auto frame = make_frame(FrameKind::VideoFrame, sequence, FRAME_BYTES, 4);
    ASSERT_TRUE(publisher.try_publish(frame).has_value());
    auto received = receive(receiver.handle, frames, 1);
    ASSERT_EQ(received.size(), 1u);
    expect_same(received[0], frame);
  }
  const double counted = FRAMES - WARM_UP;
  const auto to_sender = relay.counters(relay::Direction::ToClient).forwarded - to_sender_before;
  const auto to_receiver = relay.counters(relay::Direction::ToServer).forwarded - to_receiver_before;
  EXPECT_LE((to_sender + to_receiver) / counted, MAX_DATAGRAMS_PER_FRAME)
      << to_receiver << " datagrams towards the receiver and " << to_sender << " back for " << counted << " frames";
}

TEST_F(NodeLoopbackTest, AMemberOfAnotherGroupIsRejectedAndDeliversNothing) {
  const size_t from = log.mark();
  Group ours;
  Group theirs;
  auto receiver = start_node(loopback_config(ours));
  auto frames = receiver.handle.frame_receiver();
  auto stranger = start_node(loopback_config(theirs, {receiver.address}));
  // Nothing is published until the token has been rejected, so the frames below are sent by a node
  // already known to be a stranger.
  ASSERT_TRUE(log.wait_for("Group auth token rejected: Signature does not match", from));
  // Publishing must still succeed locally. Acceptance by the sender's own channel says nothing
  // about delivery.
  publish_stream(stranger.handle, 5);
  rt::CancellationToken never;
  EXPECT_EQ(receiver.handle.wait_frame(frames, 2s, never).kind, rt::broadcast::WaitKind::TimedOut);
  // Both nodes write to this log, so an empty result means that neither side admitted the other.
  EXPECT_TRUE(log.containing({"Valid auth, allowing connection"}, from).empty());
}

// A peer that was never admitted cannot inject frames: not without a token, not with another group's.
TEST_F(NodeLoopbackTest, APeerThatIsNotAdmittedDeliversNoFrame) {
  struct Case {
    const char* name;
    RoguePeer::Kind kind;
  };
  // Each case gets new groups, a new receiver and a new rogue. The first kind has no group
  // authentication at all, so the key handed to it goes unused; the second signs with the key of
  // `theirs`.
  for (const Case& c : {Case{"no group authentication", RoguePeer::Kind::Unauthenticated},
                        Case{"another group's token", RoguePeer::Kind::ForeignMember}}) {
    SCOPED_TRACE(c.name);
    Group ours;
    Group theirs;
    auto receiver = start_node(loopback_config(ours));
    auto frames = receiver.handle.frame_receiver();
    auto rogue = RoguePeer::start(c.kind, theirs.keypair);
    ASSERT_TRUE(rogue);
    // The frames are queued before the dial, so the rogue has data ready to send as soon as a
    // connection opens.
    auto publisher = rogue->frame_sender();
    for (uint32_t sequence = 1; sequence <= 8; ++sequence)
      ASSERT_TRUE(publisher.try_publish(make_frame(FrameKind::VideoFrame, sequence, 4000, 1)).has_value());
    // Taken after the rogue is built and before it dials, so the lines of the previous case cannot
    // satisfy the wait.
    const size_t from = log.mark();
    rogue->dial(receiver.address);
    // Held unread until its time limit, or dropped once the token was rejected, or with the connection
    // that the rejection closes.
    ASSERT_TRUE(log.wait_for_any({"stream timeout", "connection not admitted", "Closing connection, not admitted"}, from))
        << "the rogue's stream was never held and dropped";
    rt::CancellationToken never;
    EXPECT_EQ(receiver.handle.wait_frame(frames, 3s, never).kind, rt::broadcast::WaitKind::TimedOut);
  }
}

// A member that writes a frame and then keeps its stream open: the frame is delivered, the stream is
// dropped at its one-second limit and counted as a stream timeout.
TEST_F(NodeLoopbackTest, AStreamKeptOpenPastItsLimitIsDroppedAfterItsFramesArrive) {
  Group group;
  auto receiver = start_node(loopback_config(group));
  auto frames = receiver.handle.frame_receiver();
  auto member = RoguePeer::start(RoguePeer::Kind::HoldingMember, group.keypair);
  ASSERT_TRUE(member);
  const size_t from = log.mark();
  member->dial(receiver.address);
  ASSERT_TRUE(log.wait_for("Valid auth, allowing connection", from));
  const auto frame = make_frame(FrameKind::VideoFrame, 1, 3000, 4);
  member->hold_stream({frame});
  rt::CancellationToken never;
  auto outcome = receiver.handle.wait_frame(frames, 20s, never);
  ASSERT_EQ(outcome.kind, rt::broadcast::WaitKind::Item);
  expect_same(*outcome.item, frame);
  EXPECT_TRUE(log.wait_for("stream timeout", from)) << "the held stream was never dropped";
}

// Frames from `peer` that `node` has decoded so far, over all its connections.
uint64_t frames_received_from(const p2p::NodeHandle& node, const netstack::PeerId& peer) {
  // A peer may have several connections, each with its own entry, so their counters are added up.
  // A peer without an entry gives 0, which lets callers poll before any traffic has arrived.
  uint64_t frames = 0;
  for (const auto& stats : node.peer_stats())
    if (stats.peer_id == peer) frames += stats.frames_received;
  return frames;
}

// A member sending far more than the receiving node's channel holds displaces only its own frames: a
// slower member's frames, there before the burst, are still there when the program reads after it.
TEST_F(NodeLoopbackTest, AFastMemberCannotPushOutASlowMembersFrames) {
  // The 3 slow frames fit in the channel of 8 and leave room for 5 others, while the burst of 200
  // far exceeds it.
  constexpr size_t CAPACITY = 8;
  constexpr uint32_t SLOW_FRAMES = 3;
  constexpr uint32_t BURST = 200;
  Group group;
  auto receiver = start_node(loopback_config(group, {}, CAPACITY));
  auto frames = receiver.handle.frame_receiver();
  auto slow = start_node(loopback_config(group, {receiver.address}));
  auto fast = start_node(loopback_config(group, {receiver.address}));
  for (auto* member : {&slow, &fast}) {
    auto peers = member->handle.peer_notifications();
    ASSERT_TRUE(wait_notification(peers, true)) << "a member was never admitted";
  }
  const auto& slow_id = slow.handle.local_peer_id();
  const auto& fast_id = fast.handle.local_peer_id();

  std::vector<data_link::LinkFrame> slow_sent;
  auto slow_publisher = slow.handle.frame_sender();
  for (uint32_t sequence = 1; sequence <= SLOW_FRAMES; ++sequence) {
    slow_sent.push_back(make_frame(FrameKind::VideoFrame, sequence, 300, 11));
    ASSERT_TRUE(slow_publisher.try_publish(slow_sent.back()).has_value());
  }
  // Waits without reading, so the slow frames lie in the channel before the burst begins. They are
  // then the oldest, the first to go if the channel simply dropped its oldest frame whoever sent
  // it.
  ASSERT_TRUE(test_support::eventually([&] { return frames_received_from(receiver.handle, slow_id) == SLOW_FRAMES; }));
  auto fast_publisher = fast.handle.frame_sender();
  for (uint32_t sequence = 1; sequence <= BURST; ++sequence)
    ASSERT_TRUE(fast_publisher.try_publish(make_frame(FrameKind::VideoFrame, sequence, 200, 22)).has_value());
  // Reading starts only after all 200 are decoded. Reading earlier would make room in the channel
  // and the burst might displace nothing.
  ASSERT_TRUE(test_support::eventually([&] { return frames_received_from(receiver.handle, fast_id) == BURST; }))
      << "frames from the fast member: " << frames_received_from(receiver.handle, fast_id);

  std::vector<data_link::LinkFrame> from_slow;
  std::vector<uint32_t> fast_sequences;
  uint64_t missed = 0;
  rt::CancellationToken never;
  for (;;) {
    auto outcome = receiver.handle.wait_frame(frames, 1s, never);
    // An overflow reports how many frames were lost and does not end the stream, so the count is
    // added and reading goes on.
    if (outcome.kind == rt::broadcast::WaitKind::Overflowed) {
      missed += outcome.missed;
      continue;
    }
    // One second without a frame means the channel has been emptied.
    if (outcome.kind != rt::broadcast::WaitKind::Item) break;
    ASSERT_TRUE(outcome.item->origin);
    // Both members number their frames from 1, so the sequence cannot tell them apart; only the
    // origin can.
    if (outcome.item->origin->peer_id == slow_id) {
      from_slow.push_back(std::move(*outcome.item));
    } else {
      EXPECT_EQ(outcome.item->origin->peer_id, fast_id);
      fast_sequences.push_back(outcome.item->sequence);
    }
  }
  ASSERT_EQ(from_slow.size(), SLOW_FRAMES);
  for (size_t k = 0; k < SLOW_FRAMES; ++k) expect_same(from_slow[k], slow_sent[k]);
  // With 3 slow frames kept, at most 5 fast ones can remain.
  EXPECT_LE(from_slow.size() + fast_sequences.size(), CAPACITY);
  // Every frame is either read or reported as missed. If 3 slow and 5 fast frames are read,
  // `missed` has to be 195 to reach 203.
  EXPECT_EQ(from_slow.size() + fast_sequences.size() + missed, SLOW_FRAMES + BURST);
  ASSERT_FALSE(fast_sequences.empty());
  EXPECT_EQ(fast_sequences.back(), BURST) << "the newest frame of the burst is kept";
}

// What an overloaded sender does to its streams (its time limit cuts them with a reset) while the
// receiving node holds their frames unread, with no program reading: the frames that wait go, and with
// them the connection credit they held. A program that reads afterwards gets the member's next frame.
// The streams cut hold more unread data in all than the connection's window may ever grow to.
TEST_F(NodeLoopbackTest, AfterStreamsCutWhileTheirFramesWaitUnreadANewReceiverGetsTheNextFrame) {
  constexpr size_t FRAME_BYTES = 1'000'000;
  constexpr uint32_t CUT_STREAMS = 30;  // each with 0.6 to 1 MB unread: above the 15 MiB limit
  Group group;
  auto receiver = start_node(loopback_config(group));
  auto member = RoguePeer::start(RoguePeer::Kind::HoldingMember, group.keypair);
  ASSERT_TRUE(member);
  const size_t from = log.mark();
  member->dial(receiver.address);
  ASSERT_TRUE(log.wait_for("Valid auth, allowing connection", from));
  const auto member_id = receiver.handle.peer_stats().at(0).peer_id;
  for (uint32_t cut = 1; cut <= CUT_STREAMS; ++cut) {
    SCOPED_TRACE("stream " + std::to_string(cut));
    // The first frame is read and waits for a program to take it; the second one waits in the stream.
    // The next hold_stream() resets the stream.
    member->hold_stream({make_frame(FrameKind::VideoFrame, 2 * cut, FRAME_BYTES, 1),
                         make_frame(FrameKind::VideoFrame, 2 * cut + 1, FRAME_BYTES, 2)});
    ASSERT_TRUE(test_support::eventually([&] { return frames_received_from(receiver.handle, member_id) >= cut; }, 10s));
  }
  auto frames = receiver.handle.frame_receiver();
  const auto next = make_frame(FrameKind::VideoFrame, 1000, 5000, 3);
  member->hold_stream({next});
  rt::CancellationToken never;
  for (;;) {
    auto outcome = receiver.handle.wait_frame(frames, 10s, never);
    ASSERT_EQ(outcome.kind, rt::broadcast::WaitKind::Item) << "no frame from the member within 10 s";
    if (outcome.item->sequence != next.sequence) continue;  // one of the first frames, still queued
    expect_same(*outcome.item, next);
    break;
  }
}

TEST_F(NodeLoopbackTest, StopWithTwoPeersClosesThemAndDrains) {
  Group group;
  auto peer_a = start_node(loopback_config(group));
  auto peer_b = start_node(loopback_config(group));
  // Taken before the dialling node starts, so the admissions cannot pass unnoticed.
  auto a_peers = peer_a.handle.peer_notifications();
  auto b_peers = peer_b.handle.peer_notifications();
  auto node = start_node(loopback_config(group, {peer_a.address, peer_b.address}));
  ASSERT_TRUE(wait_notification(a_peers, true));
  ASSERT_TRUE(wait_notification(b_peers, true));

  const size_t from = log.mark();
  // The log is searched right after this call without waiting, so the test also requires that
  // stop() returns only when the event loop thread has ended.
  node.handle.stop();
  auto shutdown = log.find("Shutdown, connected peers: 2", from);
  ASSERT_TRUE(shutdown);
  // Each search begins at the line found before it, which fixes the order: shutdown, drained,
  // thread stopped.
  auto complete = log.find("Graceful shutdown complete", *shutdown);
  ASSERT_TRUE(complete);
  EXPECT_TRUE(log.find("Swarm event loop thread stopped", *complete));
  // The admission was already consumed above, so this waits for the matching departure.
  EXPECT_TRUE(wait_notification(a_peers, false)) << "peer A never saw its connection close";
  EXPECT_TRUE(wait_notification(b_peers, false)) << "peer B never saw its connection close";
}

}  // namespace
}  // namespace p2p::testing
