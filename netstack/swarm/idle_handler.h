#pragma once
// The handler of a module that serves no stream protocol on connections (discovery, dialing, peer
// bookkeeping): it accepts no stream and never acts.
#include "netstack/swarm/handler.h"

namespace netstack::swarm {

// Worker thread only, like every handler.
class IdleHandler final : public ConnectionHandler<NoEvent, NoEvent> {
 public:
  std::vector<std::string> inbound_protocols() const override { return {}; }
  void on_inbound_stream(std::unique_ptr<NegotiatedStream>) override {}
  void on_outbound_stream(std::unique_ptr<NegotiatedStream>, uint64_t) override {}
  void on_outbound_failure(StreamUpgradeError, uint64_t) override {}
  void on_behaviour_event(NoEvent) override {}
  std::optional<HandlerAction<NoEvent>> poll() override { return std::nullopt; }
};

}  // namespace netstack::swarm
