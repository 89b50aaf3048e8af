#include "p2p/src/group_auth/behaviour.h"

#include "runtime/log/logger.h"

namespace p2p::group_auth {

namespace {
constexpr std::string_view TARGET = "p2p::group_auth::behaviour";
}  // namespace

std::string Event::to_string() const {
  return "Event { peer: " + peer.to_string() + ", connection: " + std::to_string(connection) +
         ", result: " + group_auth::to_string(result) + " }";
}

rt::Expected<GroupAuthBehaviour, rt::Error> GroupAuthBehaviour::create(const netstack::Ed25519PublicKey& local_public_key,
                                                                       const netstack::Keypair& group_keypair,
                                                                       std::string group_id, GroupAuthTimings timings) {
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
  return std::unique_ptr<Handler>(std::make_unique<GroupAuthHandler>(config_, info.peer, info.connection));
}

void GroupAuthBehaviour::on_connection_handler_event(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                                     AuthOutcome result) {
  events_.push_back(Event{peer, connection, std::move(result)});
}

std::optional<netstack::swarm::BehaviourAction<Event, netstack::swarm::NoEvent>> GroupAuthBehaviour::poll() {
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return netstack::swarm::GenerateEvent<Event>{std::move(event)};
}

}  // namespace p2p::group_auth
