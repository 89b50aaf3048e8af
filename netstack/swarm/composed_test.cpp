/*
 * Drives ComposedBehaviour directly, with probe members in place of real modules and no swarm. One
 * test queues actions in the members, drains poll() and compares the order and variant index of
 * each step; the other sends swarm events and reads the log that the probes share.
 */
#include "netstack/swarm/composed.h"

#include <gtest/gtest.h>

#include "netstack/swarm/testing/probe.h"

namespace netstack::swarm {
namespace {

using testing::ProbeBehaviour;
using testing::ProbeEvent;
using testing::ProbeRequest;

// A work step takes the first member that has an action; later members wait until earlier ones are idle.
TEST(ComposedBehaviour, WorkStepTakesTheFirstMemberWithAnAction) {
  auto log = std::make_shared<std::vector<std::string>>();
  // All three members have the same type, so only their position tells them apart, both in
  // get<I>() and in the variants.
  ComposedBehaviour<ProbeBehaviour, ProbeBehaviour, ProbeBehaviour> composed(
      ProbeBehaviour("a", "/a", log), ProbeBehaviour("b", "/b", log), ProbeBehaviour("c", "/c", log));
  const PeerId peer = PeerId::from_public_key(Keypair::generate().public_key());
  auto event = [&](const char* text) { return GenerateEvent<ProbeEvent>{ProbeEvent{"", peer, 0, text}}; };
  // The last member is filled first, so the expected order cannot come from the order of the
  // pushes.
  composed.get<2>().push(event("c1"));
  composed.get<1>().push(event("b1"));
  composed.get<1>().push(NotifyHandler<ProbeRequest>{peer, 7, ProbeRequest{"/b", "x"}});
  composed.get<2>().push(CloseConnection{peer, std::nullopt});

  struct Step {
    size_t member;  // for events and handler messages: the variant index
    std::string what;
  };
  std::vector<Step> steps;
  while (auto action = composed.poll()) {
    if (auto* generated = std::get_if<0>(&*action)) {
      steps.push_back({generated->event.index(), std::visit([](auto& e) { return e.text; }, generated->event)});
    } else if (auto* notify = std::get_if<2>(&*action)) {
      steps.push_back({notify->event.index(), "notify " + std::to_string(*notify->connection)});
    } else if (std::holds_alternative<CloseConnection>(*action)) {
      // CloseConnection carries no member index; 99 is a marker outside the range 0 to 2.
      steps.push_back({99, "close"});
    }
    // A member that gains an action while a later one is busy is served first.
    if (steps.size() == 1) composed.get<0>().push(event("a1"));
  }
  // Member 0 is empty at first, so b1 leads. Then a1 is pushed and overtakes the notify still
  // queued in member 1. Member 2 gets its turn once both are empty.
  const std::vector<std::pair<size_t, std::string>> expected = {
      {1, "b1"}, {0, "a1"}, {1, "notify 7"}, {2, "c1"}, {99, "close"}};
  // Must be an ASSERT: the loop below indexes expected by the length of steps.
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].member, expected[i].first);
    EXPECT_EQ(steps[i].what, expected[i].second);
  }
}

TEST(ComposedBehaviour, NotificationsReachMembersInOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  ComposedBehaviour<ProbeBehaviour, ProbeBehaviour> composed(ProbeBehaviour("a", "/a", log),
                                                             ProbeBehaviour("b", "/b", log));
  composed.on_swarm_event(FromSwarm(NewListenAddr{1, {}}));
  composed.on_swarm_event(FromSwarm(ListenerClosed{1, "gone"}));
  // Both members see the first event before either sees the second.
  EXPECT_EQ(*log, (std::vector<std::string>{"a:NewListenAddr", "b:NewListenAddr", "a:ListenerClosed", "b:ListenerClosed"}));
}

}  // namespace
}  // namespace netstack::swarm
