/*
 * Connects two nodes through their swarms and checks the token events, which connections survive
 * and how many log lines each step leaves. Two smaller tests cover the event's text and the
 * creation of the own token, including its failure. The log counts are totals over both nodes, so
 * they depend on clearing the log at the start of each case.
 */
#include "p2p/src/group_auth/behaviour.h"

#include <gtest/gtest.h>

#include "p2p/src/group_auth/test_support.h"
#include "p2p/src/group_auth/token_test_keys.h"

namespace p2p::group_auth {
namespace {

using namespace std::chrono_literals;
using netstack::swarm::PeerCondition;

class GroupAuthBehaviourTest : public test::GroupAuthFixture {};

TEST_F(GroupAuthBehaviourTest, PeersJudgeEachOthersTokenOncePerConnection) {
  struct Case {
    const char* name;
    netstack::Keypair second_group;
    AuthResult expected;
    size_t rejection_lines;  // ERROR lines per node
  };
  // The group mismatch is mutual, each node rejecting the other's token, so one expected result
  // serves both.
  const Case cases[] = {
      {"same group", test::group(), AuthResult::ValidAuth, 0},
      {"another group", test::other_group(), AuthResult::RejectedAuth, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    Node& a = add_member(test::group());
    Node& b = add_member(c.second_group);

    // Two connections between the same peers: one judgement each way on each.
    ASSERT_TRUE(a.swarm->dial(dial_opts(b)).has_value());
    ASSERT_TRUE(run_until([&] { return auth_events(a).size() == 1 && auth_events(b).size() == 1; }));
    // Always lets the second dial go ahead although the first connection to the same peer may
    // still be up.
    ASSERT_TRUE(a.swarm->dial(dial_opts(b, PeerCondition::Always)).has_value());
    ASSERT_TRUE(run_until([&] { return auth_events(a).size() == 2 && auth_events(b).size() == 2; }));
    // Nothing more follows: a successful send is not reported.
    run_for(300ms);

    for (Node* node : {&a, &b}) {
      Node& other = node == &a ? b : a;
      const auto events = auth_events(*node);
      ASSERT_EQ(events.size(), 2u);
      for (const auto& event : events) {
        EXPECT_EQ(event.peer, other.peer);
        // A rejected token is still a value; an error would mean that there was no token to judge.
        ASSERT_TRUE(event.result.has_value()) << event.to_string();
        EXPECT_EQ(*event.result, c.expected);
      }
      // Different ids show that each connection was judged once, not one connection twice.
      EXPECT_NE(events[0].connection, events[1].connection);
      // Rejected connections are being closed, so only members' connections are looked up among
      // the live ones.
      if (c.expected != AuthResult::ValidAuth) continue;
      const auto connections = node->swarm->connections_of(other.peer);
      ASSERT_EQ(connections.size(), 2u);
      for (const auto& event : events)
        EXPECT_NE(std::find(connections.begin(), connections.end(), event.connection), connections.end());
    }
    // A member's connections stay; a rejected token closes its connection, on both sides.
    if (c.expected == AuthResult::ValidAuth) {
      EXPECT_TRUE(a.swarm->is_connected(b.peer));
    } else {
      // Closings take effect while the loop runs, so this waits for both sides instead of checking
      // at once.
      EXPECT_TRUE(run_until([&] { return !a.swarm->is_connected(b.peer) && !b.swarm->is_connected(a.peer); }));
    }
    // Two nodes times two connections times the lines per judgement: 4 for another group, 0 for
    // the same one.
    EXPECT_EQ(log().containing({"Closing connection, not admitted: rejected token"}).size(), 2 * 2 * c.rejection_lines);
    EXPECT_EQ(
        log().containing({"ERROR p2p::group_auth::handler: Group auth token rejected: Signature does not match"}).size(),
        2 * 2 * c.rejection_lines);
    // The same count without the reason shows that no token was rejected on other grounds.
    EXPECT_EQ(log().containing({"Group auth token rejected"}).size(), 2 * 2 * c.rejection_lines);
    // Node a dials both times and b accepts both times, which gives two lines per direction.
    EXPECT_EQ(log().containing({"p2p::group_auth::behaviour: Behaviour outbound"}).size(), 2u);
    EXPECT_EQ(log().containing({"p2p::group_auth::behaviour: Behaviour inbound"}).size(), 2u);
    if (c.expected == AuthResult::ValidAuth) {
      // Each node sends once per connection, hence four. Rejected connections get no such check,
      // as one may close before its send has finished.
      EXPECT_EQ(log().containing({"Outbound group auth send success"}).size(), 4u);
    }
  }
}

TEST(GroupAuthEvent, DebugDescriptions) {
  const auto peer = netstack::PeerId::from_public_key(test::identity_a().public_key());
  struct Case {
    AuthOutcome result;
    std::string text;
  };
  const Case cases[] = {
      {AuthResult::ValidAuth, "Ok(ValidAuth)"},
      {AuthResult::RejectedAuth, "Ok(RejectedAuth)"},
      {rt::unexpected(AuthFailure::empty_response()), "Err(EmptyResponse)"},
      {rt::unexpected(AuthFailure::other(rt::Error("group auth stream read failed", rt::Error("stream reset")))),
       "Err(Other(group auth stream read failed: stream reset))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Event{peer, 7, c.result}.to_string()),
              "Event { peer: " + peer.to_base58() + ", connection: 7, result: " + c.text + " }");
  }
}

TEST(GroupAuthCreate, MakesTheOwnTokenOrFailsWithTokenCreation) {
  const auto identity = test::identity_a();
  auto made = GroupAuthBehaviour::create(identity.public_key(), test::group(), test::GROUP_ID);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->config().own_token.token, (PeerGroupToken{test::IDENTITY_A_TEXT, test::GROUP_ID}));
  EXPECT_EQ(made->config().group_id, test::GROUP_ID);
  EXPECT_EQ(made->config().timings.token_timeout, std::chrono::seconds(10));

  // A lone 0xC3 begins a two-byte UTF-8 sequence that never completes, so this group id is not
  // valid text.
  auto refused = GroupAuthBehaviour::create(identity.public_key(), test::group(), "\xC3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "token creation");
  // The message names only the failed step; the token error itself travels as the cause.
  ASSERT_NE(refused.error().cause(), nullptr);
}

}  // namespace
}  // namespace p2p::group_auth
