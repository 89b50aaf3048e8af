// Our node and a real js-libp2p group member (tests/interop/group_peer.mjs) on loopback: frames both
// ways byte for byte, and a js member of another group rejected without delivering anything.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "p2p/src/keys/keys.h"
#include "tests/node/node_fixture.h"
#include "tests/support/js_peer.h"

namespace p2p::testing {
namespace {

using data_link::FrameKind;
using p2p::WaitOutcome;
using test_support::JsPeer;

// Gives the digest as 64 lower-case hex digits, the form in which the js peer's "sha256" field is
// compared.
std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  std::string hex;
  // Room for two digits and the terminating zero that snprintf writes. The width in "%02x" keeps a
  // leading zero: byte 10 becomes "0a", so the text stays 64 characters long.
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// The js sender's payload: byte i of frame s is (s + i) mod 251.
std::vector<uint8_t> js_payload(uint32_t sequence, size_t size) {
  // The sequence shifts the pattern, so equal positions in neighbouring frames differ: byte 0 is 1
  // in frame 1 and 2 in frame 2. The period of 251 is not a power of two, so data displaced by 256
  // bytes is off by 5 and shows up in the comparison.
  std::vector<uint8_t> payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>((sequence + i) % 251);
  return payload;
}

class NodeJsInterop : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running. sodium_init() returns 1 when
  // the library is already initialised, so only a negative value counts as a failure.
  void SetUp() override {
    if (auto reason = JsPeer::unavailable("libp2p")) GTEST_SKIP() << *reason;
    if (sodium_init() < 0) GTEST_FAIL() << "libsodium did not initialise";
  }

  // Puts the group's secret in front of the caller's arguments, so the group passed in decides
  // whether the js peer belongs with our node. A failed start is recorded as a non-fatal failure
  // and gives null, so the caller has to assert the result before using it.
  std::unique_ptr<JsPeer> start_js(const Group& group, std::vector<std::string> args) {
    args.insert(args.begin(), {"--group-secret", secret_text(group.keypair)});
    auto peer = JsPeer::start("group_peer.mjs", args);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    return peer ? std::move(*peer) : nullptr;
  }

  // Set up while the fixture is constructed, before SetUp and before a test body starts a node.
  LogCapture& log = LogCapture::install("info,p2p=debug");
};

TEST_F(NodeJsInterop, JsSendsAndOurNodeReceivesByteIdentical) {
  Group group;
  auto node = start_node(loopback_config(group));
  // Taken before the js peer starts, so its first frames find a receiver in place.
  auto frames = node.handle.frame_receiver();
  constexpr uint32_t count = 30;
  constexpr size_t size = 3000;
  auto js = start_js(group, {"--dial", node.address.to_string(), "--send", "--count", std::to_string(count),
                             "--rate", "200", "--frame-size", std::to_string(size)});
  ASSERT_TRUE(js);

  std::vector<data_link::LinkFrame> video;
  rt::CancellationToken never;
  bool saw_meta = false;
  while (video.size() < count) {
    auto outcome = node.handle.wait_frame(frames, 20s, never);
    // The 20 seconds apply to each wait, not to the whole loop. An overflow fails the test just as
    // a timeout does, because 30 frames could then no longer be collected.
    ASSERT_EQ(outcome.kind, rt::broadcast::WaitKind::Item) << "after " << video.size() << " video frames";
    if (outcome.item->kind == FrameKind::VideoMetaFrame) {
      saw_meta = true;
    } else {
      EXPECT_TRUE(saw_meta) << "a video frame came before the metadata";
      video.push_back(std::move(*outcome.item));
    }
  }
  // Arrival order is not checked. After sorting, position k must hold sequence k + 1, which finds
  // both gaps and duplicates: a second frame 4 would stand where frame 5 is expected.
  std::ranges::sort(video, {}, &data_link::LinkFrame::sequence);
  for (uint32_t sequence = 1; sequence <= count; ++sequence) {
    const auto& frame = video[sequence - 1];
    ASSERT_EQ(frame.sequence, sequence);
    EXPECT_EQ(frame.kind, FrameKind::VideoFrame);
    EXPECT_TRUE(std::ranges::equal(frame.payload.span(), js_payload(sequence, size))) << "frame " << sequence;
  }
}

TEST_F(NodeJsInterop, OurNodeSendsAndJsReceivesByteIdentical) {
  Group group;
  auto js = start_js(group, {"--listen", "/ip4/127.0.0.1/udp/0/quic-v1"});
  ASSERT_TRUE(js);
  // The js peer listens on port 0, so the system picks the port. Its real address is known only
  // from this event, and our node needs it as a dial address before it starts.
  auto listening = js->next("listening");
  ASSERT_TRUE(listening);
  auto address = netstack::Multiaddr::parse((*listening)["addrs"][0].get<std::string>());
  ASSERT_TRUE(address);
  auto node = start_node(loopback_config(group, {*address}));
  auto peers = node.handle.peer_notifications();
  ASSERT_TRUE(wait_notification(peers, true)) << "our node never admitted the js peer";
  ASSERT_TRUE(js->next("admitted")) << "the js peer never admitted our node";

  std::vector<data_link::LinkFrame> sent;
  auto publisher = node.handle.frame_sender();
  // Payloads grow from 500 to 10000 bytes. Each frame is kept in `sent` so that the js peer's
  // reports can be checked against it afterwards.
  for (uint32_t sequence = 1; sequence <= 20; ++sequence) {
    sent.push_back(make_frame(FrameKind::VideoFrame, sequence, 500 * sequence, 9));
    ASSERT_TRUE(publisher.try_publish(sent.back()).has_value());
  }
  // Reports are matched to frames in publishing order, without sorting. The js peer sends back a
  // length and a digest instead of the bytes, which is enough to compare the payloads.
  for (const auto& frame : sent) {
    auto received = js->next("frame");
    ASSERT_TRUE(received) << "the js peer stopped receiving before frame " << frame.sequence;
    EXPECT_EQ((*received)["kind"].get<int>(), 5);
    EXPECT_EQ((*received)["seq"].get<uint32_t>(), frame.sequence);
    EXPECT_EQ((*received)["len"].get<size_t>(), frame.payload.size());
    EXPECT_EQ((*received)["sha256"].get<std::string>(), sha256_hex(frame.payload.span()));
  }
}

TEST_F(NodeJsInterop, AJsMemberOfAnotherGroupIsRejectedAndDeliversNothing) {
  Group ours;
  Group theirs;
  auto node = start_node(loopback_config(ours));
  auto frames = node.handle.frame_receiver();
  // Marked before the js peer starts, so that lines logged earlier cannot satisfy the waits below.
  const size_t from = log.mark();
  auto js = start_js(theirs, {"--dial", node.address.to_string(), "--send", "--send-to-unadmitted", "--count", "10",
                              "--rate", "100", "--frame-size", "2000"});
  ASSERT_TRUE(js);
  EXPECT_TRUE(log.wait_for("Group auth token rejected: Signature does not match", from));
  // The connection closes once its token is rejected; the frames the js peer pushed before that are
  // never delivered.
  EXPECT_TRUE(log.wait_for("Closing connection, not admitted", from));
  rt::CancellationToken never;
  // The timeout is the passing result. It is awaited only after the rejection and the closing were
  // logged, so the silence is not just a peer that has yet to connect.
  EXPECT_EQ(node.handle.wait_frame(frames, 3s, never).kind, rt::broadcast::WaitKind::TimedOut);
}

}  // namespace
}  // namespace p2p::testing
