#pragma once
// The handler of a module that serves no stream protocol: it accepts nothing and never acts.
#include "netstack/swarm/handler.h"

namespace p2p::peer_state {

// Worker thread only, like every handler.
class IdleHandler final : public netstack::swarm::ConnectionHandler<netstack::swarm::NoEvent, netstack::swarm::NoEvent> {
 public:
  std::vector<std::string> inbound_protocols() const override { return {}; }
  void on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream>) override {}
  void on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream>, uint64_t) override {}
  void on_outbound_failure(netstack::swarm::StreamUpgradeError, uint64_t) override {}
  void on_behaviour_event(netstack::swarm::NoEvent) override {}
  std::optional<netstack::swarm::HandlerAction<netstack::swarm::NoEvent>> poll() override { return std::nullopt; }
};

}  // namespace p2p::peer_state
