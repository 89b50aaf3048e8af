#pragma once
// The data link module: the node's two frame channels, the permission to send and to deliver per
// connection, and the conversion of its handlers' reports into events for the node's event loop.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "netstack/swarm/behaviour.h"
#include "p2p/src/data_link/config.h"
#include "p2p/src/data_link/handler_msg_per_stream.h"
#include "p2p/src/data_link/report.h"
#include "p2p/src/peer_stats/table.h"
#include "runtime/broadcast.h"
#include "runtime/error.h"
#include "runtime/expected.h"

namespace p2p::data_link {

// The module's output: a handler's permission state or error, with its connection.
struct DataLinkEvent {
  ReportKind kind;  // StreamAllowed, NoMatchingProtocol, WaitingPermissionToStream or Error
  netstack::PeerId peer_id;
  netstack::ConnectionId connection_id;
  std::optional<DataLinkError> error;  // for Error only

  // Debug form, e.g. "StreamAllowed { peer_id: 12D3KooW..., connection_id: 3 }".
  std::string to_string() const;
};

// Node thread only. The channel ends it hands out may be used from any thread.
class DataLinkBehaviour final : public netstack::swarm::NetworkBehaviour<HandlerCommand, HandlerReport, DataLinkEvent> {
 public:
  // Fails when a capacity is 0.
  static rt::Expected<DataLinkBehaviour, rt::Error> create(DataLinkConfig config);

  DataLinkBehaviour(DataLinkBehaviour&&) noexcept = default;
  DataLinkBehaviour& operator=(DataLinkBehaviour&&) noexcept = default;

  // A new inactive end of the incoming-frame channel, from which active ends are made.
  rt::broadcast::InactiveReceiver<LinkFrame> incoming_receiver() const { return incoming_receiver_; }
  // A further sending end of the outgoing-frame channel.
  rt::broadcast::Sender<LinkFrame> outgoing_sender() const { return outgoing_sender_; }
  // What the connections did with the outgoing frames; see OutgoingCounters.
  std::shared_ptr<const OutgoingCounters> outgoing_counters() const { return outgoing_counters_; }
  // The statistics of every connection that has a handler: opened with the handler, marked admitted
  // by allow_stream, counted on each handler's data path. Shared for reading on any thread.
  const std::shared_ptr<peer_stats::PeerStatsTable>& peer_stats() const { return peer_stats_; }

  // The authentication on `connection` succeeded: its handler sends from now on and delivers what the
  // peer sends, and its statistics say admitted.
  void allow_stream(const netstack::PeerId& peer, netstack::ConnectionId connection);
  // The authentication on `connection` failed: its handler drops the peer's streams waiting for
  // admission (later ones wait again).
  void deny_stream(const netstack::PeerId& peer, netstack::ConnectionId connection);
  // The node is stopping: every admitted connection sends what the outgoing channel holds now.
  void drain();
  // Every connection asked to drain has reported that its peer read all it was sent, or has closed.
  bool drained() const { return draining_.empty(); }

  rt::Expected<std::unique_ptr<Handler>, netstack::swarm::ConnectionDenied> handle_established_connection(
      const netstack::swarm::ConnectionInfo& info) override;
  void on_swarm_event(const netstack::swarm::FromSwarm& event) override;
  void on_connection_handler_event(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                   HandlerReport report) override;
  std::optional<netstack::swarm::BehaviourAction<DataLinkEvent, HandlerCommand>> poll() override;
  void set_waker(std::function<void()> wake) override { wake_ = std::move(wake); }

 private:
  DataLinkBehaviour(DataLinkConfig config, rt::broadcast::Sender<LinkFrame> incoming_sender,
                    rt::broadcast::InactiveReceiver<LinkFrame> incoming_receiver,
                    rt::broadcast::Sender<LinkFrame> outgoing_sender,
                    rt::broadcast::Receiver<LinkFrame> outgoing_receiver);
  void push(netstack::swarm::BehaviourAction<DataLinkEvent, HandlerCommand> action);

  std::deque<netstack::swarm::BehaviourAction<DataLinkEvent, HandlerCommand>> events_;
  std::map<netstack::ConnectionId, netstack::PeerId> admitted_;  // until the connection closes
  // The one admitted connection per peer that carries the outgoing frames, so that a peer with two
  // connections (both sides dialled) gets each frame once.
  std::map<netstack::PeerId, netstack::ConnectionId> sending_;
  std::set<netstack::ConnectionId> draining_;  // asked to drain, not yet drained nor closed
  DataLinkConfig config_;
  rt::broadcast::InactiveReceiver<LinkFrame> incoming_receiver_;
  rt::broadcast::Sender<LinkFrame> incoming_sender_;
  // Active and never read: the channel keeps the newest frames for handlers made later.
  rt::broadcast::Receiver<LinkFrame> outgoing_receiver_;
  rt::broadcast::Sender<LinkFrame> outgoing_sender_;
  std::shared_ptr<OutgoingCounters> outgoing_counters_ = std::make_shared<OutgoingCounters>();
  std::shared_ptr<peer_stats::PeerStatsTable> peer_stats_ = std::make_shared<peer_stats::PeerStatsTable>();
  // Made here, used by the handlers on the worker thread only.
  std::shared_ptr<AssemblyBudget> assembly_budget_ = std::make_shared<AssemblyBudget>();
  std::function<void()> wake_;
};

}  // namespace p2p::data_link
