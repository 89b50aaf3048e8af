// A sender and a receiver p2p-node whose only path is a UDP relay: frames arrive byte-identical through
// loss, reordering and duplicates, resume after a blackhole ends without restarting
// either node, flow again from a sender restarted with a new identity, and flow whichever node starts
// first.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/faults/fault_lab.h"
#include "tests/support/eventually.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Skips the test when namespaces or the encoder are missing.
#define SKIP_WITHOUT_LAB()                                                        \
  do {                                                                            \
    if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;       \
    if (!test_stream()) GTEST_SKIP() << test_stream().error();                    \
  } while (false)

// Stops a node or the relay and returns its JSON summary line (null when it printed none).
nlohmann::json stop_and_summarize(ChildProcess& node) {
  node.stop();
  std::vector<std::string> lines;
  while (auto line = node.read_line(Clock::now() + 5s)) lines.push_back(*line);
  return summary_of(lines);
}

bool line_seen(ChildProcess& node, const std::string& text, Clock::duration within = 30s) {
  return node.wait_for_line([&](const std::string& l) { return l.find(text) != std::string::npos; },
                            Clock::now() + within)
      .has_value();
}

// Checks that every unit the receiver wrote is one of the sent stream (the test file, looped), unaltered.
void expect_intact(const FaultLab& lab, size_t at_least) {
  const auto received = read_units(lab.output());
  EXPECT_GE(received.size(), at_least);
  std::vector<std::vector<uint8_t>> looped;
  for (int loop = 0; loop < 30; ++loop)
    looped.insert(looped.end(), test_stream()->units.begin(), test_stream()->units.end());
  size_t last = 0;
  const auto broken = first_unmatched(received, looped, last);
  EXPECT_FALSE(broken) << "received access unit " << *broken << " of " << received.size()
                       << " differs from every sent one";
}

TEST(NodeFaults, LossReorderingAndDuplicatesLeaveEveryFrameIntact) {
  SKIP_WITHOUT_LAB();
  auto lab = FaultLab::create(Dialler::Sender);
  ASSERT_TRUE(lab) << lab.error();
  auto relay = (*lab)->start_relay(
      {"--loss", "2", "--reorder", "2", "--reorder-delay", "15", "--duplicate", "2", "--seed", "7"});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = (*lab)->start_receiver();
  ASSERT_TRUE(receiver) << receiver.error();
  const size_t units = test_stream()->units.size();
  // The whole file once, without looping, so that every sent unit is distinct.
  auto sender = (*lab)->start_sender((*lab)->first_sender_identity(),
                                     {"--rate", "50", "--frames", std::to_string(units), "--quiet"});
  ASSERT_TRUE(sender) << sender.error();

  const auto sent_line = (*sender)->wait_for_line(
      [](const std::string& l) { return l.find("\"mode\":\"send\"") != std::string::npos; }, Clock::now() + 60s);
  ASSERT_TRUE(sent_line) << "the sender never finished";
  const auto sent = nlohmann::json::parse(*sent_line, nullptr, false);
  // The sender's node closes its connection on exit; the receiver sees that after the last frame.
  EXPECT_TRUE(line_seen(**receiver, "peer disconnected")) << "the receiver never saw the sender leave";
  const auto summary = stop_and_summarize(**receiver);
  ASSERT_TRUE(summary.is_object()) << "the receiver printed no summary";
  EXPECT_EQ(summary["missed"], 0);

  const auto received = read_units((*lab)->output());
  size_t last = 0;
  const auto broken = first_unmatched(received, test_stream()->units, last);
  EXPECT_FALSE(broken) << "received access unit " << *broken << " differs from every sent one";
  // Frames published before the connection was up are lost to the receiver; every frame handed to the
  // connection arrives, the last ones too, since a stopping sender delivers what it published first.
  EXPECT_GE(received.size(), units / 2) << "too few frames came through";
  EXPECT_EQ(sent["written"], received.size()) << *sent_line;
  EXPECT_EQ(last, units - 1) << "the sender's last frame never arrived";

  const auto counters = stop_and_summarize(**relay);
  ASSERT_TRUE(counters.is_object());
  EXPECT_GT(counters["dropped"], 0) << counters.dump();
  EXPECT_GT(counters["duplicated"], 0) << counters.dump();
  EXPECT_GT(counters["reordered"], 0) << counters.dump();
}

// Three seconds into the blackhole the sender closes its connection, whose frames nobody acknowledges,
// and redials its --dial address; the dial sends a fresh Initial every second until the link returns.
// Five seconds in, the receiver closes its side as idle (no stream is open).
TEST(NodeFaults, FramesResumeAfterABlackholeWithoutARestart) {
  SKIP_WITHOUT_LAB();
  auto lab = FaultLab::create(Dialler::Sender);
  ASSERT_TRUE(lab) << lab.error();
  auto relay = (*lab)->start_relay({});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = (*lab)->start_receiver({"--quiet"});
  ASSERT_TRUE(receiver) << receiver.error();
  auto sender = (*lab)->start_sender((*lab)->first_sender_identity(), {"--rate", "30", "--seconds", "120", "--quiet"});
  ASSERT_TRUE(sender) << sender.error();
  ASSERT_TRUE(eventually([&] { return (*lab)->output_size() > 0; })) << "no frame arrived before the blackhole";

  ::kill(-(*relay)->pid(), SIGUSR1);
  ASSERT_TRUE(line_seen(**relay, "blackhole on"));
  // The fault itself lasts five seconds; nothing may pass in its last three.
  std::this_thread::sleep_for(2s);
  const auto size_in_blackhole = (*lab)->output_size();
  std::this_thread::sleep_for(3s);
  const auto size_before_end = (*lab)->output_size();
  EXPECT_EQ(size_before_end, size_in_blackhole) << "frames passed the blackhole";

  ::kill(-(*relay)->pid(), SIGUSR1);
  ASSERT_TRUE(line_seen(**relay, "blackhole off"));
  const auto link_back = Clock::now();
  ASSERT_TRUE(eventually([&] { return (*lab)->output_size() > size_before_end; }))
      << "no frame arrived after the blackhole";
  const auto resumed_after = Clock::now() - link_back;
  EXPECT_LE(resumed_after, 2s) << "frames resumed "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(resumed_after).count()
                               << " ms after the link returned";
  std::printf("frames resumed %lld ms after the link returned\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(resumed_after).count()));
  EXPECT_TRUE(eventually([&] { return read_units((*lab)->output()).size() >= 60; }))
      << "the stream did not keep flowing after it resumed";

  (*sender)->stop();
  (*receiver)->stop();
  expect_intact(**lab, 60);
  const auto counters = stop_and_summarize(**relay);
  ASSERT_TRUE(counters.is_object());
  EXPECT_GT(counters["blackholed"], 0) << counters.dump();
}

TEST(NodeFaults, ASenderRestartedWithANewIdentityIsAdmittedAndSetsTheCapsAgain) {
  SKIP_WITHOUT_LAB();
  auto lab = FaultLab::create(Dialler::Sender);
  ASSERT_TRUE(lab) << lab.error();
  auto relay = (*lab)->start_relay({});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = (*lab)->start_receiver({"--quiet"});
  ASSERT_TRUE(receiver) << receiver.error();
  const Identity& first = (*lab)->first_sender_identity();
  auto sender = (*lab)->start_sender(first, {"--rate", "30", "--seconds", "120", "--quiet"});
  ASSERT_TRUE(sender) << sender.error();
  ASSERT_TRUE(line_seen(**receiver, "peer connected: " + first.peer()));
  ASSERT_TRUE(eventually([&] { return (*lab)->output_size() > 0; })) << "no frame from the first sender";
  (*sender)->stop();

  const Identity second;
  auto restarted = (*lab)->start_sender(second, {"--rate", "30", "--seconds", "120", "--quiet"});
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(line_seen(**receiver, "peer connected: " + second.peer())) << "the new identity was not admitted";
  const auto size_at_admission = (*lab)->output_size();
  EXPECT_TRUE(eventually([&] { return (*lab)->output_size() > size_at_admission; }))
      << "no frame from the restarted sender";
  (*restarted)->stop();
  const auto summary = stop_and_summarize(**receiver);
  ASSERT_TRUE(summary.is_object());
  // Each sender announces the stream when the receiver is admitted.
  EXPECT_GE(summary["meta_frames"], 2) << summary.dump();
}

TEST(NodeFaults, FramesFlowWhicheverNodeStartsFirst) {
  SKIP_WITHOUT_LAB();
  struct Case {
    const char* name;
    bool receiver_first;
  };
  // A node started later dials the one already running, so the dialler is the later one.
  for (const Case& c : {Case{"receiver first", true}, Case{"sender first", false}}) {
    SCOPED_TRACE(c.name);
    auto lab = FaultLab::create(c.receiver_first ? Dialler::Sender : Dialler::Receiver);
    ASSERT_TRUE(lab) << lab.error();
    auto relay = (*lab)->start_relay({});
    ASSERT_TRUE(relay) << relay.error();
    const std::vector<std::string> sender_args = {"--rate", "50", "--seconds", "120", "--quiet"};
    std::unique_ptr<ChildProcess> receiver, sender;
    for (bool receiver_turn : {c.receiver_first, !c.receiver_first}) {
      auto started = receiver_turn ? (*lab)->start_receiver({"--quiet"})
                                   : (*lab)->start_sender((*lab)->first_sender_identity(), sender_args);
      ASSERT_TRUE(started) << started.error();
      (receiver_turn ? receiver : sender) = std::move(*started);
    }
    EXPECT_TRUE(eventually([&] { return read_units((*lab)->output()).size() >= 50; }))
        << "fewer than 50 frames arrived";
    sender->stop();
    receiver->stop();
    expect_intact(**lab, 50);
  }
}

}  // namespace
}  // namespace faults
