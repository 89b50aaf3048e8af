#pragma once
// Test support: a small protocol module for exercising the swarm. Its handler echoes inbound streams
// and, on request from its module, opens a stream, sends a payload and reports the echo or failure.
// Its module records every notification it receives, tagged with its name, in a shared log.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "netstack/swarm/behaviour.h"

namespace netstack::testing {

struct ProbeRequest {
  std::string protocol;
  std::string payload;
  bool hold = false;      // keep the stream open afterwards (it keeps the connection alive)
  bool release = false;   // instead: drop every held stream
  swarm::Duration negotiation_timeout = std::chrono::seconds(5);
};
struct ProbeResult {
  std::string text;  // "echo:<payload>" or "failed:<reason>"
};
struct ProbeEvent {
  std::string tag;
  PeerId peer;
  ConnectionId connection;
  std::string text;
};

class ProbeHandler;

// Node thread only.
class ProbeBehaviour final : public swarm::NetworkBehaviour<ProbeRequest, ProbeResult, ProbeEvent> {
 public:
  ProbeBehaviour(std::string tag, std::string protocol, std::shared_ptr<std::vector<std::string>> log)
      : tag_(std::move(tag)), protocol_(std::move(protocol)), log_(std::move(log)) {}

  // Refuse every connection from now on.
  void deny_connections() { deny_ = true; }
  // Queue an action for the next work steps.
  void push(swarm::BehaviourAction<ProbeEvent, ProbeRequest> action) {
    actions_.push_back(std::move(action));
    if (wake_) wake_();
  }
  void set_waker(std::function<void()> wake) override { wake_ = std::move(wake); }

  rt::Expected<std::unique_ptr<Handler>, swarm::ConnectionDenied> handle_established_connection(
      const swarm::ConnectionInfo& info) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId& peer, ConnectionId connection, ProbeResult result) override;
  std::optional<swarm::BehaviourAction<ProbeEvent, ProbeRequest>> poll() override;

 private:
  std::string tag_;
  std::string protocol_;
  std::shared_ptr<std::vector<std::string>> log_;
  bool deny_ = false;
  std::function<void()> wake_;
  std::deque<swarm::BehaviourAction<ProbeEvent, ProbeRequest>> actions_;
};

// The name of a notification's kind ("ConnectionEstablished", ...).
std::string kind_name(const swarm::FromSwarm& event);

}  // namespace netstack::testing
