// Two p2p-node processes on two hosts of a private virtual LAN find each other by mDNS: only the one
// with the smaller peer id dials, frames flow, and once the other has gone its expiry ends the redials.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"
#include "p2p/src/keys/keys.h"
#include "tests/netns/netns_lab.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Host {
  netstack::Keypair identity = netstack::Keypair::generate();
  netstack::PeerId peer() const { return netstack::PeerId::from_public_key(identity.public_key()); }
};

// Reads lines until one contains `text` or the deadline passes; keeps every line read in `seen`.
std::optional<std::string> read_until(test_support::ChildProcess& process, std::string_view text, Clock::time_point deadline,
                                      std::vector<std::string>& seen) {
  while (auto line = process.read_line(deadline)) {
    seen.push_back(*line);
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

size_t count_with(const std::vector<std::string>& lines, std::string_view text, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

TEST(NodeNetns, DiscoveredPeersConnectOnceFramesFlowAndExpiryEndsRedials) {
  if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  auto lan = netns::StarLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  const auto group = netstack::Keypair::generate();
  Host receiver_host;
  Host sender_host;
  const std::string logs = "warn,p2p::swarm=debug,p2p::peer_dial=debug";
  auto command = [&](const Host& host, std::vector<std::string> extra) {
    std::vector<std::string> argv = {P2P_NODE_PATH, "--group-secret", p2p::secret_text(group), "--peer-secret",
                                     p2p::secret_text(host.identity), "--mdns-ttl", "3", "--mdns-interval", "500",
                                     "--log-config", logs, "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  auto receiver = test_support::ChildProcess::start(command(receiver_host, {"--frames", "100", "--seconds", "60"}),
                                                    {.netns = (*lan)->hub()});
  ASSERT_TRUE(receiver) << receiver.error();
  auto sender = test_support::ChildProcess::start(
      command(sender_host, {"--send", "--frame-size", "5000", "--rate", "50", "--seconds", "60"}),
      {.netns = (*lan)->spoke(1)});
  ASSERT_TRUE(sender) << sender.error();

  // The sender has to know the receiver from mDNS for its records to expire there later.
  std::vector<std::string> sender_lines;
  ASSERT_TRUE(read_until(**sender, "mDNS discovery", Clock::now() + 40s, sender_lines))
      << "the sender never discovered the receiver";
  std::vector<std::string> receiver_lines;
  auto summary = read_until(**receiver, "\"mode\":\"receive\"", Clock::now() + 40s, receiver_lines);
  ASSERT_TRUE(summary) << "the receiver never finished";
  EXPECT_NE(summary->find("\"video_frames\":100"), std::string::npos) << *summary;

  // The receiver has gone: its records expire at the sender after their time-to-live, and the sender
  // stops dialling it.
  const bool sender_dials = sender_host.peer() < receiver_host.peer();
  ASSERT_TRUE(read_until(**sender, "all addresses expired, no more redials", Clock::now() + 30s, sender_lines));
  const size_t expired_at = sender_lines.size();
  read_until(**sender, "no such line", Clock::now() + 7s, sender_lines);

  const auto& dialer_lines = sender_dials ? sender_lines : receiver_lines;
  const auto& listener_lines = sender_dials ? receiver_lines : sender_lines;
  EXPECT_GE(count_with(dialer_lines, "Dialing"), 1u) << "the smaller peer id never dialled";
  EXPECT_EQ(count_with(listener_lines, "Dialing"), 0u) << "the greater peer id dialled";
  EXPECT_EQ(count_with(sender_lines, "Dialing", expired_at), 0u) << "dials went on after the expiry";
}

}  // namespace
