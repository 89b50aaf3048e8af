// Our swarm with ping against a real js-libp2p peer (js-libp2p 2.10 with @chainsafe/libp2p-quic) on
// loopback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "netstack/ping/behaviour.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/testing/probe.h"
#include "netstack/swarm/testing/swarm_fixture.h"
#include "tests/swarm/ping_probe_fixture.h"
#include "tests/swarm/quic_node.h"
#include "tests/support/js_peer.h"

namespace netstack::swarm {
namespace {

using namespace std::chrono_literals;
using test_support::JsPeer;
using testing::ProbeBehaviour;
using testing::ProbeRequest;
using InteropNode = testing::PingProbeNode;

constexpr const char* ECHO_PROTOCOL = "/bench/echo/1.0.0";

class SwarmJsInterop : public testing::PingProbeFixture {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without the js runtime reports
  // skipped tests rather than failures.
  void SetUp() override {
    if (auto reason = JsPeer::unavailable()) GTEST_SKIP() << *reason << "; the js peer cannot run";
  }

  Node& add_quic_node(ping::Config ping_config = {200ms, 5s}) {
    // The peer id and the transport are made from the same key pair. A node registered under any
    // other id would be refused by peers that check the id they dialled.
    auto made = testing::make_quic_transport(worker);
    EXPECT_TRUE(made.transport);
    return add_node_with(InteropNode(ping::Behaviour(ping_config),
                                     ProbeBehaviour("probe", ECHO_PROTOCOL, std::make_shared<std::vector<std::string>>())),
                         made.peer, std::move(made.transport));
  }

  // Starts a js peer and waits for its "ready" line.
  std::pair<std::unique_ptr<JsPeer>, nlohmann::json> start_js(std::vector<std::string> args = {}) {
    // GoogleTest's ASSERT macros need a function that returns void, and this one returns a pair,
    // so a failed start leaves by exception.
    auto started = JsPeer::start("ping_peer.mjs", args);
    // GoogleTest reports the exception as this test's failure.
    if (!started) throw std::runtime_error(started.error());
    auto js = std::move(*started);
    // The peer prints "ready" before it dials anyone, so our nodes need not run meanwhile.
    auto ready = js->next("ready", 30s);
    // On a timeout the test goes on with a null JSON value. Reading an address from it as a string
    // then throws, so tests that need the address stop there.
    EXPECT_TRUE(ready.has_value());
    return {std::move(js), ready.value_or(nlohmann::json())};
  }

  // Collects the ping results recorded so far, either the successes or the failures. The node's
  // event list keeps growing, so calling this again inside run_until sees new results.
  static std::vector<ping::Event> pings(const Node& node, bool successes) {
    std::vector<ping::Event> found;
    for (auto& event : events_of<BehaviourEvent<InteropNode::OutEvent>>(node))
      if (event.event.index() == 0 && std::get<0>(event.event).result.has_value() == successes)
        found.push_back(std::get<0>(event.event));
    return found;
  }

};

TEST_F(SwarmJsInterop, OurNodeDialsAndPingsTheJsPeer) {
  Node& ours = add_quic_node();
  auto [js, ready] = start_js();
  auto address = Multiaddr::parse(ready["addrs"][0].get<std::string>());
  ASSERT_TRUE(address.has_value());
  // The address printed by the peer ends in its peer id, which is the id we expect the handshake
  // to prove.
  const PeerId js_peer = *address->peer_id();
  ASSERT_TRUE(ours.swarm->dial(DialOpts{js_peer, {*address}}).has_value());
  // Three successes show that pinging repeats on the connection; the check for failures afterwards
  // covers the same period.
  ASSERT_TRUE(run_until([&] { return pings(ours, true).size() >= 3; }, 20s));
  for (auto& event : pings(ours, true)) EXPECT_EQ(event.peer, js_peer);
  EXPECT_TRUE(pings(ours, false).empty());
}

TEST_F(SwarmJsInterop, JsPeerPingsUsPastProtocolsWeDoNotServe) {
  Node& ours = add_quic_node();
  const std::string target = ours.address.to_string() + "/p2p/" + ours.peer.to_base58();
  // Two protocols our node doesn't serve are asked for along with three pings. The counts below
  // follow from these arguments: 2 "protocol" events and 3 "ping" events.
  auto [js, ready] = start_js({"--dial", target, "--proto", "/ipfs/id/1.0.0", "--proto", "/not/served/1.0.0",
                               "--count", "3"});
  ASSERT_TRUE(run_until([&] { return !js->events("done").empty(); }, 30s));
  auto refused = js->events("protocol");
  ASSERT_EQ(refused.size(), 2u);
  for (auto& event : refused) EXPECT_FALSE(event["ok"].get<bool>()) << event.dump();
  EXPECT_EQ(js->events("ping").size(), 3u);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(js->events("error").empty()) << js->events("error").front().dump();
  // The refusals did not take the connection down.
  EXPECT_EQ(events_of<ConnectionEstablished>(ours).size(), 1u);
  EXPECT_TRUE(events_of<ConnectionClosed>(ours).empty());
}

TEST_F(SwarmJsInterop, RefusedOutboundProtocolLeavesTheConnectionUp) {
  Node& ours = add_quic_node();
  auto [js, ready] = start_js();
  auto address = *Multiaddr::parse(ready["addrs"][0].get<std::string>());
  const PeerId js_peer = *address.peer_id();
  ASSERT_TRUE(ours.swarm->dial(DialOpts{js_peer, {address}}).has_value());
  ASSERT_TRUE(run_until([&] { return ours.swarm->is_connected(js_peer); }, 20s));
  // The order matters: the echo after the refusal shows that the connection still carries streams.
  // probe() looks only at events added since its call, so the second call cannot pick up the first
  // one's result.
  EXPECT_EQ(probe(ours, js_peer, {"/not/served/1.0.0", "x"}), "failed:protocol not supported by the peer");
  EXPECT_EQ(probe(ours, js_peer, {ECHO_PROTOCOL, "0123456789abcdef0123456789abcdef"}), "echo:0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(ours.swarm->is_connected(js_peer));
  EXPECT_TRUE(events_of<ConnectionClosed>(ours).empty());
}

TEST_F(SwarmJsInterop, DialingTheJsPeerUnderAnotherIdFails) {
  Node& ours = add_quic_node();
  auto [js, ready] = start_js();
  auto address = *Multiaddr::parse(ready["addrs"][0].get<std::string>());
  const PeerId someone_else = PeerId::from_public_key(Keypair::generate().public_key());
  // Both the address and the DialOpts name the wrong id, so they agree with each other and the
  // mismatch can only show in the handshake with the real peer.
  const Multiaddr wrong = address.without_peer_id().with(P2p{someone_else});
  // Succeeds although the connection will fail: dial only starts the attempt, and its outcome
  // arrives later as an event.
  ASSERT_TRUE(ours.swarm->dial(DialOpts{someone_else, {wrong}}).has_value());
  ASSERT_TRUE(run_until([&] { return !events_of<OutgoingConnectionError>(ours).empty(); }, 20s));
  auto failure = events_of<OutgoingConnectionError>(ours).front();
  ASSERT_EQ(failure.error.kind, DialError::Kind::Transport);
  // Guards the index below. One address was dialled, so one failure is expected.
  ASSERT_EQ(failure.error.failures.size(), 1u);
  EXPECT_EQ(failure.error.failures[0].kind, DialFailure::Kind::PeerIdMismatch) << describe(failure.error);
  EXPECT_TRUE(events_of<ConnectionEstablished>(ours).empty());
  // The peer that really answered must not be counted as connected under its own id either.
  EXPECT_FALSE(ours.swarm->is_connected(*address.peer_id()));
}

}  // namespace
}  // namespace netstack::swarm
