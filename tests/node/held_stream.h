#pragma once
// A protocol module for tests: on request, each connection's handler opens one stream of a given
// protocol, writes the given bytes on it and then keeps the stream open without ever ending it, until
// the next request resets it.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "netstack/swarm/behaviour.h"
#include "runtime/bytes.h"

namespace p2p::testing {

// What the module tells its handlers: open a stream of `protocol` and write `bytes` on it.
struct HoldStream {
  std::string protocol;
  rt::Bytes bytes;
};

// Worker thread only.
class HeldStreamHandler final : public netstack::swarm::ConnectionHandler<HoldStream, netstack::swarm::NoEvent> {
 public:
  void start(const netstack::swarm::HandlerContext& context) override { executor_ = context.executor; }
  std::vector<std::string> inbound_protocols() const override { return {}; }
  void on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream>) override {}
  void on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t) override;
  void on_outbound_failure(netstack::swarm::StreamUpgradeError, uint64_t) override {}
  void on_behaviour_event(HoldStream event) override { pending_ = std::move(event); }
  std::optional<netstack::swarm::HandlerAction<netstack::swarm::NoEvent>> poll() override;

 private:
  asio::any_io_executor executor_;
  std::optional<HoldStream> pending_;
  std::optional<HoldStream> writing_;
  std::shared_ptr<netstack::swarm::NegotiatedStream> held_;
};

// Node thread only.
class HeldStreamBehaviour final
    : public netstack::swarm::NetworkBehaviour<HoldStream, netstack::swarm::NoEvent, netstack::swarm::NoEvent> {
 public:
  rt::Expected<std::unique_ptr<Handler>, netstack::swarm::ConnectionDenied> handle_established_connection(
      const netstack::swarm::ConnectionInfo& info) override;
  void on_connection_handler_event(const netstack::PeerId&, netstack::ConnectionId, netstack::swarm::NoEvent) override {}
  std::optional<netstack::swarm::BehaviourAction<netstack::swarm::NoEvent, HoldStream>> poll() override;
  void set_waker(std::function<void()> wake) override { wake_ = std::move(wake); }

  // Asks every connection's handler to open its held stream with `request`.
  void hold(const HoldStream& request);

 private:
  std::deque<netstack::swarm::NotifyHandler<HoldStream>> requests_;
  std::vector<std::pair<netstack::PeerId, netstack::ConnectionId>> connections_;
  std::function<void()> wake_;
};

}  // namespace p2p::testing
