// Real nodes on loopback against hostile peers: connections that are not admitted are closed, and the
// connection quotas hold while an honest member still gets in.
#include <gtest/gtest.h>

#include "p2p/src/group_auth/protocol.h"
#include "p2p/src/group_auth/quotas.h"
#include "p2p/src/group_auth/token.h"
#include "p2p/src/group_auth/token_text.h"
#include "p2p/src/keys/keys.h"
#include "tests/node/node_fixture.h"
#include "tests/node/rogue_peer.h"
#include "tests/support/eventually.h"

namespace p2p::testing {
namespace {

using test_support::eventually;

class NodeAdmissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::install("info,p2p=debug"); }
  LogCapture& log = LogCapture::install("info,p2p=debug");
};

// A node whose connections close only for admission: its idle timeout is far away.
RunningNode start_patient_node(const Group& group, rt::Duration token_timeout) {
  auto config = loopback_config(group);
  config.ping_timeout = 60s;
  config.ping_interval = 20s;
  config.token_timeout = token_timeout;
  return start_node(std::move(config));
}

// Dials `node` once more and waits until the new connection is up.
void connect_once(RoguePeer& rogue, const netstack::Multiaddr& node) {
  const size_t before = rogue.connections().opened.size();
  rogue.dial(node);
  ASSERT_TRUE(eventually([&] { return rogue.connections().opened.size() > before; }));
}

// A group-auth frame carrying a token of `group`'s for some other identity.
rt::Bytes foreign_token_frame(const netstack::Keypair& group) {
  auto token = group_auth::create_signed_token(netstack::Keypair::generate().public_key(), group, group_id_of(group));
  EXPECT_TRUE(token.has_value());
  auto text = group_auth::encode_signed_token(*token);
  EXPECT_TRUE(text.has_value());
  auto frame = group_auth::encode_frame({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  EXPECT_TRUE(frame.has_value());
  return *frame;
}

// The stranger judges nothing and closes nothing itself: whatever closes its connection is the node.
TEST_F(NodeAdmissionTest, AConnectionWithoutAValidTokenIsClosedWithTheReason) {
  Group theirs;
  struct Case {
    const char* name;
    std::optional<rt::Bytes> sent;  // on a group-auth stream that then stays open
    rt::Duration token_timeout;
    std::string reason;  // in the node's log line
  };
  const Case cases[] = {
      {"no token by the deadline", std::nullopt, 2s,
       "Closing connection, not admitted: Other(no group auth token within 2s of the connection's start)"},
      {"another group's token", foreign_token_frame(theirs.keypair), 10s,
       "Closing connection, not admitted: rejected token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group ours;
    auto node = start_patient_node(ours, c.token_timeout);
    auto rogue = RoguePeer::start(RoguePeer::Kind::Stranger, theirs.keypair);
    ASSERT_TRUE(rogue);
    const size_t from = log.mark();
    connect_once(*rogue, node.address);
    if (c.sent) rogue->hold_raw_stream(std::string(group_auth::PROTOCOL_ID), *c.sent);
    // The deadline counts from the connection's start; a second covers the closing's round trip. A
    // rejected token closes well before the deadline.
    const auto budget = std::min<rt::Duration>(c.token_timeout, 2s) + 1s;
    EXPECT_TRUE(eventually([&] { return rogue->connections().open() == 0; }, budget));
    EXPECT_TRUE(log.wait_for(c.reason, from, 1s)) << "no line saying why the connection was closed";
  }
}

TEST_F(NodeAdmissionTest, AnOversizedTokenFrameIsRefusedAtItsLengthPrefix) {
  Group group;
  auto node = start_patient_node(group, 10s);
  auto rogue = RoguePeer::start(RoguePeer::Kind::Stranger, group.keypair);
  ASSERT_TRUE(rogue);
  const size_t from = log.mark();
  connect_once(*rogue, node.address);

  // A frame announcing 8 MiB, and all of it but the last byte.
  const uint32_t announced = 8 * 1024 * 1024;
  std::vector<uint8_t> bytes{uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                             uint8_t(announced)};
  bytes.resize(4 + announced - 1, 0x41);
  rogue->hold_raw_stream(std::string(group_auth::PROTOCOL_ID), rt::Bytes::adopt(std::move(bytes)));

  // Refused at the prefix, long before the token deadline would end the connection.
  EXPECT_TRUE(log.wait_for("frame length 8388608 exceeds the maximum of 16384", from, 3s));
  EXPECT_TRUE(eventually([&] { return rogue->connections().open() == 0; }, 3s));
}

TEST_F(NodeAdmissionTest, ConnectionsOverThePeerQuotaEvictTheOldestUnadmitted) {
  Group ours;
  Group theirs;
  auto node = start_patient_node(ours, 60s);
  auto rogue = RoguePeer::start(RoguePeer::Kind::Unauthenticated, theirs.keypair);
  ASSERT_TRUE(rogue);
  const size_t quota = group_auth::MAX_CONNECTIONS_PER_PEER;
  for (size_t i = 0; i < quota + 2; ++i) connect_once(*rogue, node.address);

  const auto opened = rogue->connections().opened;
  const std::set<netstack::ConnectionId> two_oldest{opened[0], opened[1]};
  EXPECT_TRUE(eventually([&] { return rogue->connections().closed == two_oldest; }, 5s));
  EXPECT_EQ(rogue->connections().open(), quota);
  EXPECT_EQ(log.containing({"evicted by a newer connection over the quota"}).size(), 2u);
}

TEST_F(NodeAdmissionTest, AMemberIsAdmittedWhileUnadmittedConnectionsFlood) {
  Group ours;
  Group theirs;
  auto receiver = start_patient_node(ours, 60s);
  auto notifications = receiver.handle.peer_notifications();
  std::vector<std::unique_ptr<RoguePeer>> rogues;
  for (int i = 0; i < 3; ++i) {
    rogues.push_back(RoguePeer::start(RoguePeer::Kind::Unauthenticated, theirs.keypair));
    ASSERT_TRUE(rogues.back());
  }
  auto flood = [&] {
    for (int round = 0; round < 10; ++round)
      for (auto& rogue : rogues) rogue->dial(receiver.address);
  };
  flood();
  auto member = start_node(loopback_config(ours, {receiver.address}));
  flood();

  auto connected = wait_notification(notifications, true);
  ASSERT_TRUE(connected) << "the member was never admitted";
  EXPECT_EQ(connected->connection.peer_id, member.handle.local_peer_id());
  // Every flood connection is up or refused by now; none of the rogues holds more than its quota.
  for (auto& rogue : rogues) {
    EXPECT_TRUE(eventually([&] {
      return rogue->connections().opened.size() >= group_auth::MAX_CONNECTIONS_PER_PEER &&
             rogue->connections().open() <= group_auth::MAX_CONNECTIONS_PER_PEER;
    }, 10s)) << "open: " << rogue->connections().open();
  }
}

}  // namespace
}  // namespace p2p::testing
