#pragma once
// Test support: a swarm fixture whose nodes run ping beside a probe module, over any transport.
#include <chrono>
#include <string>
#include <variant>

#include "netstack/ping/behaviour.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/testing/probe.h"
#include "netstack/swarm/testing/swarm_fixture.h"

namespace netstack::testing {

using PingProbeNode = swarm::ComposedBehaviour<ping::Behaviour, ProbeBehaviour>;

class PingProbeFixture : public SwarmFixture<PingProbeNode> {
 protected:
  // Sends `request` through the probe module of `node` and waits for its result text.
  std::string probe(Node& node, const PeerId& peer, ProbeRequest request) {
    const size_t before = node.events.size();
    node.swarm->behaviour().get<1>().push(swarm::NotifyHandler<ProbeRequest>{peer, std::nullopt, std::move(request)});
    std::string text;
    EXPECT_TRUE(run_until([&] {
      for (size_t i = before; i < node.events.size(); ++i) {
        auto* output = std::get_if<swarm::BehaviourEvent<PingProbeNode::OutEvent>>(&node.events[i]);
        if (output && output->event.index() == 1) {
          text = std::get<1>(output->event).text;
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(20)));
    return text;
  }
};

}  // namespace netstack::testing
