/*
 * Turns new connections and token outcomes into quota changes and a queue of swarm actions. A
 * connection enters the quotas before its handler is made; the handler's outcome then admits it or
 * closes it, and the swarm's closing notice removes its entry. Closings and events share one queue
 * that poll() empties oldest first, so a closing caused by an outcome leaves before the event that
 * reports it.
 */
#include "p2p/src/group_auth/behaviour.h"

#include "runtime/log/logger.h"

namespace p2p::group_auth {

namespace {
constexpr std::string_view TARGET = "p2p::group_auth::behaviour";
}  // namespace

std::string Event::to_string() const {
  // Inside this member the bare name to_string finds the member itself, so the calls for the other
  // types are qualified.
  return "Event { peer: " + peer.to_string() + ", connection: " + std::to_string(connection) +
         ", result: " + group_auth::to_string(result) + " }";
}

rt::Expected<GroupAuthBehaviour, rt::Error> GroupAuthBehaviour::create(const netstack::Ed25519PublicKey& local_public_key,
                                                                       const netstack::Keypair& group_keypair,
                                                                       std::string group_id, GroupAuthTimings timings) {
  // The token is made while group_id is still intact; the config below takes the string over by
  // move.
  auto token = create_signed_token(local_public_key, group_keypair, group_id);
  if (!token) return rt::unexpected(rt::Error("token creation", rt::Error(std::string(describe(token.error())))));
  return GroupAuthBehaviour(
      GroupAuthConfig{std::move(group_id), std::move(*token), local_public_key, group_keypair, timings});
}

rt::Expected<std::unique_ptr<GroupAuthBehaviour::Handler>, netstack::swarm::ConnectionDenied>
GroupAuthBehaviour::handle_established_connection(const netstack::swarm::ConnectionInfo& info) {
  if (info.endpoint.role == netstack::Role::Listener) {
    P2P_DEBUG(TARGET, "Behaviour inbound", field("cid", info.connection));
  } else {
    P2P_DEBUG(TARGET, "Behaviour outbound", field("cid", info.connection));
  }
  QuotaDecision decision = quotas_.add(info.connection, info.peer, info.endpoint);
  for (auto& evicted : decision.evicted) {
    P2P_INFO(TARGET, "Closing connection, not admitted: evicted by a newer connection over the quota",
             field("peer", evicted.peer), field("cid", evicted.connection), field("new_cid", info.connection));
    // The peer id is moved out here, so the log line has to come first.
    actions_.push_back(netstack::swarm::CloseConnection{std::move(evicted.peer), evicted.connection});
  }
  // Evictions queued above stand even when the newcomer is refused.
  if (decision.refused) {
    P2P_INFO(TARGET, "Refusing connection: " + *decision.refused, field("peer", info.peer),
             field("cid", info.connection));
    return rt::unexpected(netstack::swarm::ConnectionDenied{*decision.refused});
  }
  return std::unique_ptr<Handler>(std::make_unique<GroupAuthHandler>(config_, info.peer, info.connection));
}

void GroupAuthBehaviour::on_swarm_event(const netstack::swarm::FromSwarm& event) {
  if (auto* closed = std::get_if<netstack::swarm::ConnectionClosed>(&event)) quotas_.remove(closed->connection);
}

void GroupAuthBehaviour::close(const netstack::PeerId& peer, netstack::ConnectionId connection,
                               const std::string& why) {
  P2P_INFO(TARGET, "Closing connection, not admitted: " + why, field("peer", peer), field("cid", connection));
  // Dropping the entry now, not when the swarm reports the closing, makes holds() false for later
  // outcomes of this connection, so they cannot queue a second closing.
  quotas_.remove(connection);
  actions_.push_back(netstack::swarm::CloseConnection{peer, connection});
}

void GroupAuthBehaviour::on_connection_handler_event(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                                     AuthOutcome result) {
  // Outcomes of a connection that was already closed or evicted change nothing.
  const bool held = quotas_.holds(connection);
  // An own-side failure closes nothing: if our token could not be sent, the peer's may still
  // arrive and decide.
  if (held && !quotas_.admitted(connection)) {
    if (result && *result == AuthResult::ValidAuth) {
      quotas_.admit(connection);
    } else if (result) {
      close(peer, connection, "rejected token");
    } else if (!result.error().own_side) {
      close(peer, connection, result.error().to_string());
    }
  }
  // The event goes out even for a connection no longer held. The result is moved last because the
  // branches above read it.
  actions_.push_back(netstack::swarm::GenerateEvent<Event>{Event{peer, connection, std::move(result)}});
}

std::optional<netstack::swarm::BehaviourAction<Event, netstack::swarm::NoEvent>> GroupAuthBehaviour::poll() {
  if (actions_.empty()) return std::nullopt;
  auto action = std::move(actions_.front());
  actions_.pop_front();
  return action;
}

}  // namespace p2p::group_auth
