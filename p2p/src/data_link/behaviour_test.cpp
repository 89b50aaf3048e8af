#include <gtest/gtest.h>

#include <algorithm>

#include "netstack/swarm/testing/swarm_fixture.h"
#include "p2p/src/data_link/behaviour.h"
#include "p2p/src/data_link/testing/handler_rig.h"
#include "runtime/log/testing/log_capture.h"

namespace p2p::data_link {
namespace {

using namespace std::chrono_literals;
using testing::text_frame;
using rt::log::testing::LogCapture;

// What the data link logged: the one log capture of this test program.
LogCapture& behaviour_log() { return LogCapture::install("p2p::data_link=trace"); }

DataLinkBehaviour make_behaviour(bool wait_for_permission, std::chrono::steady_clock::duration stream_timeout = 1s) {
  return std::move(*DataLinkBehaviour::create(testing::config_with(wait_for_permission, stream_timeout)));
}

TEST(DataLinkBehaviourCreateTest, RefusesAZeroCapacity) {
  struct Case {
    const char* name;
    size_t inbound;
    size_t outbound;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"both at least 1", 1, 1, true},
      {"no incoming room", 0, 10, false},
      {"no outgoing room", 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataLinkConfig config;
    config.inbound_capacity = c.inbound;
    config.outbound_capacity = c.outbound;
    auto made = DataLinkBehaviour::create(config);
    EXPECT_EQ(made.has_value(), c.ok);
    if (made) {
      // An inactive end is not counted as a receiver, so the count stays 0 until an end is
      // activated.
      EXPECT_EQ(made->incoming_receiver().receiver_count(), 0u) << "the module's incoming end is inactive";
      EXPECT_EQ(made->outgoing_sender().receiver_count(), 1u) << "the module's outgoing end is active";
    }
  }
}

TEST(DataLinkBehaviourCreateTest, NamesAndDebugForms) {
  EXPECT_EQ(protocol_id(LinkProtocol::Video), "/velmora/vid/1");
  EXPECT_EQ(protocol_id(LinkProtocol::Data), "/velmora/dat/1");
  EXPECT_EQ(protocol_id(LinkProtocol::DataAndVideo), std::nullopt);
  EXPECT_EQ(describe(LinkProtocol::NoConnection), "NoConnection");
  // The key is random, so the expected text below is built from the peer id instead of being
  // written out.
  const auto peer = netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());
  DataLinkEvent event{ReportKind::Error, peer, 4, DataLinkError::outbound_timeout()};
  EXPECT_EQ(event.to_string(), "Error { peer_id: " + peer.to_base58() + ", connection_id: 4, error: OutboundTimeout }");
}

class DataLinkBehaviourTest : public netstack::testing::SwarmFixture<DataLinkBehaviour> {
 protected:
  // Returns the matching events gathered so far, not just new ones, so callers wait for running
  // totals.
  static std::vector<DataLinkEvent> link_events(const Node& node, ReportKind kind) {
    std::vector<DataLinkEvent> found;
    for (auto& event : events_of<netstack::swarm::BehaviourEvent<DataLinkEvent>>(node))
      if (event.event.kind == kind) found.push_back(event.event);
    return found;
  }
  // The ids are in order of establishment, so at(1) is the second connection. They come from this
  // node's own events and are passed to this node's behaviour.
  static std::vector<netstack::ConnectionId> connections(const Node& node) {
    std::vector<netstack::ConnectionId> ids;
    for (auto& established : events_of<netstack::swarm::ConnectionEstablished>(node)) ids.push_back(established.connection);
    return ids;
  }
  // Frames that reached `receiver` so far, appended to `into`.
  static void take(rt::broadcast::Receiver<LinkFrame>& receiver, std::vector<LinkFrame>& into) {
    while (auto frame = receiver.try_recv()) into.push_back(std::move(*frame));
  }
};

TEST_F(DataLinkBehaviourTest, AllowStreamPermitsExactlyTheNamedConnection) {
  behaviour_log().clear();
  Node& sender = add_node(make_behaviour(true));
  Node& receiver = add_node(make_behaviour(true));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(receiver.swarm->dial(dial_opts(sender, netstack::swarm::PeerCondition::Always)).has_value());
    ASSERT_TRUE(run_until([&] { return link_events(sender, ReportKind::WaitingPermissionToStream).size() == size_t(i + 1); }));
  }
  ASSERT_TRUE(run_until([&] { return link_events(receiver, ReportKind::WaitingPermissionToStream).size() == 2; }));
  EXPECT_EQ(behaviour_log().containing({"behaviour inbound", "receivers_count=1", "receiver_closed=false"}).size(), 1u);
  EXPECT_EQ(behaviour_log().containing({"behaviour inbound", "receivers_count=2"}).size(), 1u);
  EXPECT_EQ(behaviour_log().containing({"behaviour outbound", "receivers_count=1"}).size(), 1u);

  for (auto id : connections(receiver)) receiver.swarm->behaviour().allow_stream(sender.peer, id);
  const auto second = connections(sender).at(1);
  sender.swarm->behaviour().allow_stream(receiver.peer, second);
  ASSERT_TRUE(run_until([&] {
    return link_events(sender, ReportKind::StreamAllowed).size() == 1 &&
           link_events(receiver, ReportKind::StreamAllowed).size() == 2;
  }));

  auto frames_in = receiver.swarm->behaviour().incoming_receiver().activate_cloned();
  auto frames_out = sender.swarm->behaviour().outgoing_sender();
  const std::vector<LinkFrame> sent = {text_frame(1, "one"), text_frame(2, "two"), text_frame(3, "three")};
  for (const auto& frame : sent) ASSERT_TRUE(frames_out.try_publish(frame).has_value());
  std::vector<LinkFrame> received;
  ASSERT_TRUE(run_until([&] {
    take(frames_in, received);
    return received.size() >= sent.size();
  }));
  run_for(300ms);
  take(frames_in, received);
  EXPECT_EQ(received, sent) << "sent once, by the permitted connection only";
  const auto receiver_connections = connections(receiver);
  for (const auto& frame : received) {
    ASSERT_NE(frame.origin, nullptr) << "an incoming frame names where it came from";
    EXPECT_EQ(frame.origin->peer_id, sender.peer);
    EXPECT_EQ(frame.origin, received.front().origin) << "one origin object per connection, shared by its frames";
  }
  ASSERT_FALSE(received.empty());
  EXPECT_NE(std::find(receiver_connections.begin(), receiver_connections.end(), received.front().origin->connection_id),
            receiver_connections.end());
  for (const auto& frame : sent) EXPECT_EQ(frame.origin, nullptr) << "outgoing frames carry no origin";
  const auto allowed = link_events(sender, ReportKind::StreamAllowed);
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].connection_id, second);
  EXPECT_EQ(allowed[0].peer_id, receiver.peer);
}

TEST_F(DataLinkBehaviourTest, AConnectionNeverAdmittedDeliversNoFrame) {
  // The sender needs no permission and reports StreamAllowed without allow_stream, so the receiver
  // alone holds frames back here.
  Node& sender = add_node(make_behaviour(false));
  Node& receiver = add_node(make_behaviour(true, 300ms));
  ASSERT_TRUE(receiver.swarm->dial(dial_opts(sender)).has_value());
  ASSERT_TRUE(run_until([&] {
    return link_events(sender, ReportKind::StreamAllowed).size() == 1 &&
           link_events(receiver, ReportKind::WaitingPermissionToStream).size() == 1;
  }));
  auto frames_in = receiver.swarm->behaviour().incoming_receiver().activate_cloned();
  auto frames_out = sender.swarm->behaviour().outgoing_sender();
  ASSERT_TRUE(frames_out.try_publish(text_frame(1, "before admission")).has_value());
  // Well past the receiver's 300 ms stream timeout, so the stream that carried frame 1 has run out
  // before admission is given.
  run_for(800ms);
  std::vector<LinkFrame> received;
  take(frames_in, received);
  EXPECT_TRUE(received.empty());

  receiver.swarm->behaviour().allow_stream(sender.peer, connections(receiver).at(0));
  ASSERT_TRUE(run_until([&] { return link_events(receiver, ReportKind::StreamAllowed).size() == 1; }));
  ASSERT_TRUE(frames_out.try_publish(text_frame(2, "after admission")).has_value());
  ASSERT_TRUE(run_until([&] {
    take(frames_in, received);
    return !received.empty();
  }));
  // Had frame 1 merely been held back, it would be delivered ahead of frame 2 and end the wait
  // above; finding just frame 2 shows that it was dropped.
  EXPECT_EQ(received, (std::vector<LinkFrame>{text_frame(2, "after admission")}));
  ASSERT_NE(received.front().origin, nullptr);
  // Dereferenced to compare the contents, peer and connection id, with a freshly made origin;
  // comparing the pointers would fail.
  EXPECT_EQ(*received.front().origin, (FrameOrigin{sender.peer, connections(receiver).at(0)}));
}

}  // namespace
}  // namespace p2p::data_link
