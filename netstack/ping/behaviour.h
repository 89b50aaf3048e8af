#pragma once
// The ping module: pings every connection's peer at an interval and reports each outcome. It never
// keeps a connection alive and never closes one.
#include <chrono>
#include <deque>
#include <string>

#include "netstack/ping/handler.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::ping {

// One ping's outcome on one connection.
struct Event {
  PeerId peer;
  ConnectionId connection;
  PingResult result;
  // "Ping { peer: ..., connection: 3, result: 250 us }", for logs.
  std::string to_string() const {
    const std::string outcome =
        result ? std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*result).count()) + " us"
               : describe(result.error());
    return "Ping { peer: " + peer.to_base58() + ", connection: " + std::to_string(connection) + ", result: " + outcome +
           " }";
  }
};

// Node thread only.
class Behaviour final : public swarm::NetworkBehaviour<swarm::NoEvent, PingResult, Event> {
 public:
  explicit Behaviour(Config config = {}) : config_(config) {}

  rt::Expected<std::unique_ptr<Handler>, swarm::ConnectionDenied> handle_established_connection(
      const swarm::ConnectionInfo&) override {
    return std::unique_ptr<Handler>(std::make_unique<ping::Handler>(config_));
  }
  void on_connection_handler_event(const PeerId& peer, ConnectionId connection, PingResult result) override {
    events_.push_back(Event{peer, connection, std::move(result)});
  }
  std::optional<swarm::BehaviourAction<Event, swarm::NoEvent>> poll() override {
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return swarm::GenerateEvent<Event>{std::move(event)};
  }

 private:
  Config config_;
  std::deque<Event> events_;
};

}  // namespace netstack::ping
