// Our mDNS service and a real js-libp2p node (@libp2p/mdns, tests/interop/mdns_peer.mjs) on two hosts
// of a private LAN find each other in both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/mdns/mdns_node.h"
#include "tests/netns/netns_lab.h"
#include "tests/support/js_peer.h"

namespace mdns_test {
namespace {

using namespace std::chrono_literals;
using netstack::mdns::MdnsEventKind;

TEST(MdnsJsInterop, DiscoversAndIsDiscoveredByAJsPeer) {
  if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  if (auto reason = test_support::JsPeer::unavailable("@libp2p/mdns")) GTEST_SKIP() << *reason;

  auto lan = netns::StarLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  // The clock starts before either side is launched, so both printed durations include the start
  // of the js process and of our service.
  auto started = Clock::now();
  auto js = test_support::JsPeer::start("mdns_peer.mjs", {"--interval", "1000"}, {.netns = (*lan)->spoke(1)});
  ASSERT_TRUE(js) << js.error();
  const std::string our_address = "/ip4/10.213.1.1/udp/4001/quic-v1";
  auto ours = MdnsNode::start((*lan)->hub(), 120s, 1000ms, {our_address});
  ASSERT_TRUE(ours) << rt::describe(ours.error());

  // The js peer prints its id and addresses first, then one line per discovery.
  auto deadline = Clock::now() + 30s;
  std::optional<netstack::PeerId> js_id;
  std::string js_address;
  bool js_found_us = false;
  std::optional<Clock::time_point> js_found_us_at;
  while (!js_found_us) {
    auto line = (*js)->process().read_line(deadline);
    ASSERT_TRUE(line) << "the js peer printed nothing more in time";
    // With exceptions turned off, a line that is not JSON gives a discarded value instead of a
    // throw, and the next check can then show the line itself.
    auto event = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << *line;
    if (event["event"] == "ready") {
      auto id = netstack::PeerId::from_base58(event["peer"].get<std::string>());
      ASSERT_TRUE(id);
      js_id = *id;
      for (auto& address : event["addrs"]) {
        std::string text = address.get<std::string>();
        if (text.rfind("/ip4/10.213.1.2/", 0) == 0) js_address = text.substr(0, text.find("/p2p/"));
      }
    } else if (event["event"] == "discovered" && event["peer"] == ours->get()->id().to_base58()) {
      std::vector<std::string> addrs = event["addrs"];
      // The whole list is compared, so an extra or repeated address fails as well as a missing
      // one.
      EXPECT_EQ(addrs, std::vector<std::string>{our_address});
      js_found_us = true;
      js_found_us_at = Clock::now();
    }
  }
  // The loop ends on the discovery alone, so the id and address from the ready line must be
  // checked before they are used.
  ASSERT_TRUE(js_id);
  ASSERT_FALSE(js_address.empty());

  // Our discovery may have come while the loop was still reading lines. wait_for also finds events
  // already recorded and returns their own time, so the measurement stays right.
  auto we_found_js = (*ours)->wait_for(MdnsEventKind::Discovered, *js_id, js_address, Clock::now() + 30s);
  ASSERT_TRUE(we_found_js) << "our service did not discover " << js_address;
  std::cout << "[ measure ] js peer discovered us after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*js_found_us_at - started).count()
            << " ms; we discovered it after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*we_found_js - started).count() << " ms\n";
}

}  // namespace
}  // namespace mdns_test
