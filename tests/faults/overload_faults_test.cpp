// A sender p2p-node offering about twice what the link between it and the receiver carries (udp-relay
// limiting the rate): the frames that arrive are at most a few hundred milliseconds old, the link stays
// busy, and the sender counts the frames it dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/faults/fault_lab.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// 100 kB frames at 100 per second (80 Mbit/s) over a 40 Mbit/s link, for 6 seconds.
constexpr int LINK_MBIT = 40;
constexpr int FRAME_BYTES = 100'000;
constexpr int FRAMES_PER_SECOND = 100;
constexpr int SECONDS = 6;
// What the link carries in that time, in frames.
constexpr double LINK_FRAMES = LINK_MBIT * 1e6 / 8 / FRAME_BYTES * SECONDS;

nlohmann::json summary_line(ChildProcess& node, const std::string& mode, Clock::duration within) {
  const auto line = node.wait_for_line(
      [&](const std::string& l) { return l.find("\"mode\":\"" + mode + "\"") != std::string::npos; },
      Clock::now() + within);
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

TEST(OverloadFaults, AnOverloadedLinkDeliversRecentFramesAndTheSenderCountsItsDrops) {
  if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  auto lab = FaultLab::create(Dialler::Sender);
  ASSERT_TRUE(lab) << lab.error();
  auto relay = (*lab)->start_relay({"--rate-mbit", std::to_string(LINK_MBIT), "--queue-ms", "50"});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = (*lab)->start_receiver({"--quiet"});
  ASSERT_TRUE(receiver) << receiver.error();
  auto sender = (*lab)->start_synthetic_sender(
      (*lab)->first_sender_identity(), {"--wait-peer", "--frame-size", std::to_string(FRAME_BYTES), "--rate",
                                        std::to_string(FRAMES_PER_SECOND), "--seconds", std::to_string(SECONDS),
                                        "--quiet"});
  ASSERT_TRUE(sender) << sender.error();

  const auto sent = summary_line(**sender, "send", 60s);
  ASSERT_TRUE(sent.is_object()) << "the sender never finished";
  (*receiver)->stop();
  const auto received = summary_line(**receiver, "receive", 10s);
  ASSERT_TRUE(received.is_object()) << "the receiver printed no summary";
  SCOPED_TRACE("sender: " + sent.dump() + "\nreceiver: " + received.dump());
  // In the XML report (--gtest_output=xml), for the figures of a passing run.
  ::testing::Test::RecordProperty("sender", sent.dump());
  ::testing::Test::RecordProperty("receiver", received.dump());

  ASSERT_TRUE(received["latency_ms"].is_object()) << "no frame arrived";
  // Old frames wait behind each other until the streams' 1 s limit cuts them; recent ones arrive within
  // the 200 ms age bound, the link's 50 ms queue and a generous allowance for a loaded machine.
  EXPECT_LT(received["latency_ms"]["p99"].get<double>(), 400.0);
  // The link is kept busy with whole frames: at least a third of what it carries (a loaded machine
  // slows the nodes and the relay).
  EXPECT_GT(received["video_frames"].get<double>(), LINK_FRAMES / 3);
  // About half of what is offered cannot go through; the sender says how much it dropped.
  ASSERT_TRUE(sent.contains("dropped"));
  EXPECT_GT(sent["dropped"].get<double>(), 0.0);
  EXPECT_LE(sent["dropped"].get<double>() + sent["written"].get<double>(), sent["frames"].get<double>())
      << "a frame is either written or dropped, once";
}

}  // namespace
}  // namespace faults
