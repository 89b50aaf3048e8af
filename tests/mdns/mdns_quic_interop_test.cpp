// The whole path against a real js-libp2p node on another host of a private LAN: our node (p2p-ping
// --mdns: QUIC, ping and mDNS) and the js peer discover each other by mDNS, connect over QUIC and ping
// each other.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "tests/netns/netns_lab.h"
#include "tests/support/js_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MdnsQuicInterop, DiscoversConnectsAndPingsAJsPeer) {
  if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  if (auto reason = test_support::JsPeer::unavailable("@libp2p/mdns")) GTEST_SKIP() << *reason;

  auto lan = netns::StarLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  auto ours = test_support::ChildProcess::start({P2P_PING, "--mdns", "--mdns-interval", "1000", "--interval", "1000"},
                                                {.netns = (*lan)->hub()});
  ASSERT_TRUE(ours) << ours.error();
  auto js = test_support::JsPeer::start("mdns_peer.mjs", {"--interval", "1000", "--ping"}, {.netns = (*lan)->spoke(1)});
  ASSERT_TRUE(js) << js.error();
  auto deadline = Clock::now() + 60s;

  auto first = (*ours)->read_line(deadline);
  ASSERT_TRUE(first);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*first, match, std::regex("peer id (\\S+)"))) << *first;
  const std::string our_id = match[1];

  // The js side: its id, then a successful ping of us over the connection it or we opened.
  std::string js_id;
  bool js_pinged_us = false;
  while (!js_pinged_us) {
    auto line = (*js)->process().read_line(deadline);
    ASSERT_TRUE(line) << "the js peer did not ping us in time";
    auto event = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << *line;
    if (event["event"] == "ready") js_id = event["peer"];
    ASSERT_NE(event["event"], "error") << *line;
    if (event["event"] == "ping" && event["peer"] == our_id) js_pinged_us = true;
  }

  // Our side: discovery of the js peer, the connection, and a ping with a round-trip time.
  std::optional<long> discovered_ms;
  std::optional<long> connected_ms;
  bool we_pinged = false;
  while (!we_pinged) {
    auto line = (*ours)->read_line(deadline);
    ASSERT_TRUE(line) << "our node did not ping the js peer in time";
    if (std::regex_match(*line, match, std::regex("mdns discovered " + js_id + " /ip4/10\\.213\\.1\\.2/\\S+ after (\\d+) ms"))) {
      discovered_ms = std::stol(match[1]);
    } else if (std::regex_match(*line, match, std::regex("connected to " + js_id + " .* after (\\d+) ms"))) {
      connected_ms = std::stol(match[1]);
    } else if (line->rfind("ping " + js_id + ": rtt=", 0) == 0) {
      we_pinged = true;
    }
  }
  ASSERT_TRUE(discovered_ms);
  ASSERT_TRUE(connected_ms);
  std::cout << "[ measure ] our node: js peer discovered after " << *discovered_ms << " ms, connected after "
            << *connected_ms << " ms (times from our start; the js peer starts alongside)\n";
}

}  // namespace
