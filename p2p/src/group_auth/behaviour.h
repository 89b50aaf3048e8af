#pragma once
// The group authentication module: on every connection both peers send their signed group token and
// judge the one they receive. Its events tell the node which connections carry a group member. A
// connection whose peer's token is missing, rejected or fails is closed, and the connection quotas
// (quotas.h) bound what peers that are not admitted yet can make the node hold.
#include <deque>
#include <string>

#include "netstack/swarm/behaviour.h"
#include "p2p/src/group_auth/config.h"
#include "p2p/src/group_auth/handler.h"
#include "p2p/src/group_auth/outcome.h"
#include "p2p/src/group_auth/quotas.h"
#include "runtime/error.h"

namespace p2p::group_auth {

// The outcome of the peer's token on one connection. A plain value; any thread.
struct Event {
  netstack::PeerId peer;
  netstack::ConnectionId connection;
  AuthOutcome result;

  // The debug description the event loop logs:
  // "Event { peer: <base58>, connection: <id>, result: Ok(ValidAuth) }" (or Err(<failure>)).
  std::string to_string() const;
};

// One per node; node thread only. Its handlers run on the worker and reach it through the swarm.
class GroupAuthBehaviour final : public netstack::swarm::NetworkBehaviour<netstack::swarm::NoEvent, AuthOutcome, Event> {
 public:
  // Creates the own token from the identity key, the group keypair and the group id; fails only if
  // the token cannot be made ("token creation", with the cause).
  static rt::Expected<GroupAuthBehaviour, rt::Error> create(const netstack::Ed25519PublicKey& local_public_key,
                                                             const netstack::Keypair& group_keypair,
                                                             std::string group_id, GroupAuthTimings timings = {});

  explicit GroupAuthBehaviour(GroupAuthConfig config) : config_(std::move(config)) {}
  GroupAuthBehaviour(GroupAuthBehaviour&&) = default;
  GroupAuthBehaviour& operator=(GroupAuthBehaviour&&) = default;

  const GroupAuthConfig& config() const { return config_; }

  rt::Expected<std::unique_ptr<Handler>, netstack::swarm::ConnectionDenied> handle_established_connection(
      const netstack::swarm::ConnectionInfo& info) override;
  void on_swarm_event(const netstack::swarm::FromSwarm& event) override;
  void on_connection_handler_event(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                   AuthOutcome result) override;
  std::optional<netstack::swarm::BehaviourAction<Event, netstack::swarm::NoEvent>> poll() override;

 private:
  void close(const netstack::PeerId& peer, netstack::ConnectionId connection, const std::string& why);

  GroupAuthConfig config_;
  ConnectionQuotas quotas_;
  // Events and closings, in the order they arose.
  std::deque<netstack::swarm::BehaviourAction<Event, netstack::swarm::NoEvent>> actions_;
};

}  // namespace p2p::group_auth
