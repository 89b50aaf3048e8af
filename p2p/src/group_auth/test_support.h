#pragma once
// Test support for the group authentication tests: a fixture whose nodes are group members over the
// in-memory transport, with the log lines of "p2p::group_auth" captured.
#include <future>
#include <optional>
#include <vector>

#include <asio/use_future.hpp>

#include "netstack/swarm/testing/swarm_fixture.h"
#include "p2p/src/group_auth/behaviour.h"
#include "p2p/src/keys/keys.h"
#include "runtime/log/testing/log_capture.h"

namespace p2p::group_auth::test {

class GroupAuthFixture : public netstack::testing::SwarmFixture<GroupAuthBehaviour> {
 protected:
  GroupAuthFixture() { log().clear(); }

  // Every line the process logs under "p2p::group_auth"; emptied for each test.
  static rt::log::testing::LogCapture& log() {
    return rt::log::testing::LogCapture::install("p2p::group_auth=trace");
  }

  // A node whose identity is `identity` and whose token is signed by `group`.
  Node& add_member(const netstack::Keypair& identity, const netstack::Keypair& group, GroupAuthTimings timings = {}) {
    const auto peer = netstack::PeerId::from_public_key(identity.public_key());
    auto behaviour =
        GroupAuthBehaviour::create(identity.public_key(), group, public_key_text(group.public_key()), timings);
    EXPECT_TRUE(behaviour.has_value());
    return add_node_with(std::move(*behaviour), peer, std::make_shared<netstack::testing::MemoryTransport>(network, peer));
  }
  Node& add_member(const netstack::Keypair& group, GroupAuthTimings timings = {}) {
    return add_member(netstack::Keypair::generate(), group, timings);
  }

  static std::vector<group_auth::Event> auth_events(const Node& node) {
    std::vector<group_auth::Event> found;
    for (auto& event : events_of<netstack::swarm::BehaviourEvent<group_auth::Event>>(node)) found.push_back(event.event);
    return found;
  }

  // Runs `task` on the worker while the test thread keeps driving the nodes; its result, or nothing
  // if it did not finish within the deadline.
  template <class T>
  std::optional<T> on_worker_until_done(asio::awaitable<T> task) {
    std::future<T> result = asio::co_spawn(worker.executor(), std::move(task), asio::use_future);
    if (!run_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      ADD_FAILURE() << "worker task did not finish";
      return std::nullopt;
    }
    return result.get();
  }
};

}  // namespace p2p::group_auth::test
