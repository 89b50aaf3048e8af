/*
 * Sets up the node's two broadcast channels, gives each established connection a handler on both,
 * and picks one admitted connection per peer to carry the outgoing frames. Handler commands and
 * events for the node go through push into one queue, and poll hands them out in order.
 * allow_stream admits a connection; its close withdraws it and may pass the sending role on.
 * Draining connections stay in a set until they report or close.
 */
#include "p2p/src/data_link/behaviour.h"

#include "p2p/src/data_link/incoming_channel.h"
#include "runtime/log/logger.h"

namespace p2p::data_link {
namespace {

constexpr std::string_view TARGET = "p2p::data_link::behaviour";

}  // namespace

std::string DataLinkEvent::to_string() const {
  std::string text = std::string(describe(kind)) + " { peer_id: " + peer_id.to_base58() +
                     ", connection_id: " + std::to_string(connection_id);
  if (error) text += ", error: " + error->to_string();
  return text + " }";
}

rt::Expected<DataLinkBehaviour, rt::Error> DataLinkBehaviour::create(DataLinkConfig config) {
  auto incoming = incoming_frame_channel(config.inbound_capacity);
  if (!incoming) {
    return rt::unexpected(rt::Error("incoming-frame channel", rt::Error(std::string(rt::broadcast::describe(incoming.error())))));
  }
  auto outgoing = rt::broadcast::channel<LinkFrame>(config.outbound_capacity);
  if (!outgoing) {
    return rt::unexpected(rt::Error("outgoing-frame channel", rt::Error(std::string(rt::broadcast::describe(outgoing.error())))));
  }
  auto& [incoming_sender, incoming_receiver] = *incoming;
  auto& [outgoing_sender, outgoing_receiver] = *outgoing;
  // The module's own receiver is never read, so a full channel has to drop its oldest frame to
  // take a new one; without overflow, publishing would stall once the capacity was reached.
  outgoing_sender.set_overflow(true);
  return DataLinkBehaviour(config, std::move(incoming_sender), std::move(incoming_receiver).deactivate(),
                           std::move(outgoing_sender), std::move(outgoing_receiver));
}

DataLinkBehaviour::DataLinkBehaviour(DataLinkConfig config, rt::broadcast::Sender<LinkFrame> incoming_sender,
                                     rt::broadcast::InactiveReceiver<LinkFrame> incoming_receiver,
                                     rt::broadcast::Sender<LinkFrame> outgoing_sender,
                                     rt::broadcast::Receiver<LinkFrame> outgoing_receiver)
    : config_(config),
      incoming_receiver_(std::move(incoming_receiver)),
      incoming_sender_(std::move(incoming_sender)),
      outgoing_receiver_(std::move(outgoing_receiver)),
      outgoing_sender_(std::move(outgoing_sender)) {}

void DataLinkBehaviour::allow_stream(const netstack::PeerId& peer, netstack::ConnectionId connection) {
  admitted_.insert_or_assign(connection, peer);
  peer_stats_->set_admitted(connection);
  // try_emplace leaves an existing entry alone, so the first admitted connection keeps the role.
  // With connections 3 and 4 admitted in that order, 3 is told to send and 4 is not; admitting 3
  // again still yields true.
  const bool send = sending_.try_emplace(peer, connection).first->second == connection;
  push(netstack::swarm::NotifyHandler<HandlerCommand>{peer, connection, AllowStream{send}});
}

void DataLinkBehaviour::deny_stream(const netstack::PeerId& peer, netstack::ConnectionId connection) {
  push(netstack::swarm::NotifyHandler<HandlerCommand>{peer, connection, DenyStream{}});
}

void DataLinkBehaviour::drain() {
  for (const auto& [connection, peer] : admitted_) {
    // A connection still draining is not asked twice. With no admitted connection the set stays
    // empty and drained() is true at once.
    if (!draining_.insert(connection).second) continue;
    push(netstack::swarm::NotifyHandler<HandlerCommand>{peer, connection, Drain{}});
  }
}

void DataLinkBehaviour::on_swarm_event(const netstack::swarm::FromSwarm& event) {
  const auto* closed = std::get_if<netstack::swarm::ConnectionClosed>(&event);
  if (!closed) return;
  // Must come before the search below, or the closed connection could be chosen as its own
  // successor.
  admitted_.erase(closed->connection);
  // A close also ends a drain. Nothing is queued for it, so the waker is called directly when the
  // set empties and drained() turns true.
  if (draining_.erase(closed->connection) != 0 && draining_.empty() && wake_) wake_();
  auto sender = sending_.find(closed->peer);
  if (sender == sending_.end() || sender->second != closed->connection) return;
  sending_.erase(sender);
  // The map is ordered by id, so the peer's admitted connection with the lowest id takes over. If
  // there is none, the peer has no sending connection until the next allow_stream.
  for (const auto& [connection, peer] : admitted_) {
    if (peer != closed->peer) continue;
    sending_.emplace(peer, connection);
    push(netstack::swarm::NotifyHandler<HandlerCommand>{peer, connection, StartSending{}});
    return;
  }
}

rt::Expected<std::unique_ptr<DataLinkBehaviour::Handler>, netstack::swarm::ConnectionDenied>
DataLinkBehaviour::handle_established_connection(const netstack::swarm::ConnectionInfo& info) {
  const bool inbound = info.endpoint.role == netstack::Role::Listener;
  P2P_DEBUG(TARGET, inbound ? "behaviour inbound" : "behaviour outbound", field("cid", info.connection),
            field("receivers_count", outgoing_receiver_.receiver_count()),
            field("receiver_closed", outgoing_receiver_.is_closed()));
  // Handlers share one budget object, which is what lets its node limit span connections.
  return std::unique_ptr<Handler>(std::make_unique<DataLinkHandler>(
      config_, info.connection, incoming_sender_, outgoing_receiver_, outgoing_counters_,
      peer_stats_->open(info.peer, info.connection, info.endpoint.remote_address), assembly_budget_));
}

void DataLinkBehaviour::on_connection_handler_event(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                                    HandlerReport report) {
  if (report.kind == ReportKind::Drained) {
    if (draining_.erase(connection) != 0 && draining_.empty() && wake_) wake_();
    return;
  }
  push(netstack::swarm::GenerateEvent<DataLinkEvent>{
      DataLinkEvent{report.kind, peer, connection, std::move(report.error)}});
}

std::optional<netstack::swarm::BehaviourAction<DataLinkEvent, HandlerCommand>> DataLinkBehaviour::poll() {
  if (events_.empty()) return std::nullopt;
  auto action = std::move(events_.front());
  events_.pop_front();
  return action;
}

void DataLinkBehaviour::push(netstack::swarm::BehaviourAction<DataLinkEvent, HandlerCommand> action) {
  // Queued before waking, so a waker that polls at once finds the action. With no waker set, the
  // action waits in the queue.
  events_.push_back(std::move(action));
  if (wake_) wake_();
}

}  // namespace p2p::data_link
