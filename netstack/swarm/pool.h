/*
 * Turns listener events and finished dials into running connection tasks and into messages for the
 * node thread. Incoming handshakes wait in incoming_ under their upgrade number until they are
 * established, fail or time out, while dials run as coroutines. Both kinds of success meet in
 * established(), which registers a task and reports it; connection_ended() removes it again.
 * attach() must be called once a shared_ptr owns the object, and shutdown() stops all later
 * messages to the node.
 */
#pragma once
// The worker-thread half of the swarm: transport, listeners, dials and the connection tasks.
// Internal to Swarm.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "netstack/swarm/config.h"
#include "netstack/swarm/connection_task.h"
#include "netstack/swarm/dial_race.h"
#include "netstack/swarm/messages.h"
#include "runtime/overloaded.h"

namespace netstack::swarm::detail {

// Transport, listeners, dials and connection tasks. Worker thread only, except where noted.
template <class H>
class Pool : public std::enable_shared_from_this<Pool<H>> {
 public:
  using In = typename H::InEvent;
  using Out = typename H::OutEvent;
  using Message = ToNode<Out>;

  Pool(std::shared_ptr<Transport> transport, asio::any_io_executor worker, asio::any_io_executor node,
       std::weak_ptr<Inbox<Message>> inbox, std::shared_ptr<std::atomic<ConnectionId>> next_id, SwarmConfig config)
      : transport_(std::move(transport)), worker_(worker), node_(node), inbox_(std::move(inbox)),
        next_id_(std::move(next_id)), config_(config) {}

  // Kept apart from the constructor because weak_from_this() is empty until a shared_ptr owns the
  // pool. The weak capture also avoids an ownership cycle, as the pool owns the transport that is
  // given this callback.
  void attach() {
    transport_->set_listener_events([weak = this->weak_from_this()](ListenerEvent event) {
      if (auto self = weak.lock()) self->on_listener_event(std::move(event));
    });
  }

  rt::Expected<ListenerId, ListenError> listen(const Multiaddr& address) { return transport_->listen(address); }

  void dial(ConnectionId id, std::optional<PeerId> peer, std::vector<Multiaddr> addresses) {
    asio::co_spawn(worker_, dial_task(this->shared_from_this(), id, std::move(peer), std::move(addresses)),
                   asio::detached);
  }

  // An unknown id is ignored and the handler destroyed here, since the connection may have ended
  // before this call. deliver() and close() ignore unknown ids in the same way.
  void install(ConnectionId id, std::unique_ptr<H> handler) {
    if (auto it = connections_.find(id); it != connections_.end()) it->second->install(std::move(handler));
  }

  void deliver(ConnectionId id, In event) {
    if (auto it = connections_.find(id); it != connections_.end()) it->second->deliver(std::move(event));
  }

  void close(ConnectionId id) {
    if (auto it = connections_.find(id); it != connections_.end()) it->second->close();
  }

  // The node is going away: nothing more is sent to it; listeners and connections end.
  void shutdown() {
    // Set first, so that nothing the steps below set off is posted to the node.
    detached_ = true;
    transport_->set_listener_events([](ListenerEvent) {});
    for (auto listener : listeners_) transport_->remove_listener(listener);
    // A copy, because a task that ended inside close() would be erased from connections_ during
    // the loop; it also keeps each task alive for the call.
    auto connections = connections_;
    for (auto& [id, task] : connections) task->close();
  }

  void to_node(Message message) {
    if (detached_) return;
    // The inbox is locked inside the posted handler, on the node's executor, so the worker never
    // owns it; if the inbox is gone the message is dropped.
    asio::post(node_, [weak = inbox_, message = std::move(message)]() mutable {
      auto inbox = weak.lock();
      if (!inbox) return;
      inbox->queue.push_back(std::move(message));
      inbox->ready.notify();
    });
  }

  void connection_ended(ConnectionId id, CloseCause cause) {
    connections_.erase(id);
    to_node(Closed{id, std::move(cause)});
  }

 private:
  struct PendingIncoming {
    ConnectionId id;
    // Both addresses are kept for the time-out report, which has no transport event to take them
    // from.
    Multiaddr local_address;
    Multiaddr send_back_address;
    std::shared_ptr<asio::steady_timer> timer;
  };

  void on_listener_event(ListenerEvent event) {
    // The netstack:: types are the transport's events; the swarm's own structs, some with the same
    // names, are what goes to the node.
    std::visit(rt::Overloaded{
                   [&](netstack::NewListenAddress& e) {
                     listeners_.insert(e.listener);
                     to_node(FromSwarm(NewListenAddr{e.listener, std::move(e.address)}));
                   },
                   [&](netstack::ListenAddressExpired& e) {
                     to_node(FromSwarm(ExpiredListenAddr{e.listener, std::move(e.address)}));
                   },
                   [&](netstack::ListenerClosed& e) {
                     listeners_.erase(e.listener);
                     to_node(FromSwarm(ListenerClosed{e.listener, std::move(e.error)}));
                   },
                   [&](netstack::IncomingConnection& e) { incoming_started(e); },
                   [&](netstack::IncomingEstablished& e) {
                     // Taking the entry out decides between timer and handshake: whichever
                     // extracts it first handles the outcome, and the other finds nothing.
                     auto pending = incoming_.extract(e.upgrade);
                     if (pending.empty()) {
                       // Its set-up time ran out; the failure was already reported.
                       e.connection->close(0);
                       return;
                     }
                     pending.mapped().timer->cancel();
                     established(pending.mapped().id, std::move(e.connection));
                   },
                   [&](netstack::IncomingFailed& e) {
                     auto pending = incoming_.extract(e.upgrade);
                     if (pending.empty()) return;
                     pending.mapped().timer->cancel();
                     to_node(FromSwarm(IncomingConnectionError{pending.mapped().id, std::move(e.local_address),
                                                               std::move(e.send_back_address), std::move(e.error)}));
                   },
               },
               event);
  }

  void incoming_started(const netstack::IncomingConnection& e) {
    // The handshake keeps this id from here to its Established or error message.
    const ConnectionId id = (*next_id_)++;
    auto timer = std::make_shared<asio::steady_timer>(worker_, config_.connection_setup_timeout);
    incoming_.emplace(e.upgrade, PendingIncoming{id, e.local_address, e.send_back_address, timer});
    timer->async_wait([weak = this->weak_from_this(), upgrade = e.upgrade](std::error_code error) {
      auto self = weak.lock();
      if (error || !self) return;
      auto pending = self->incoming_.extract(upgrade);
      // Cancelling a timer cannot recall a handler that is already queued, so the entry has to be
      // checked as well as the error code.
      if (pending.empty()) return;
      self->to_node(FromSwarm(IncomingConnectionError{pending.mapped().id, pending.mapped().local_address,
                                                      pending.mapped().send_back_address,
                                                      "connection set-up timed out"}));
    });
    to_node(FromSwarm(IncomingConnection{id, e.local_address, e.send_back_address}));
  }

  void established(ConnectionId id, std::shared_ptr<Connection> connection) {
    if (detached_) {
      // A dial that finishes after shutdown() missed the pass over connections_, so its connection
      // is closed here.
      connection->close(0);
      return;
    }
    auto task = std::make_shared<ConnectionTask<H>>(this->weak_from_this(), id, connection, worker_, config_);
    // Registered before it is reported, so an install() made in answer finds the task. Reported
    // before watch(), so a Closed that follows is posted after Established.
    connections_.emplace(id, task);
    to_node(Established{id, connection->remote_peer(), connection->endpoint()});
    task->watch();
  }

  // Everything is taken by value because the coroutine goes on after dial() returns; self keeps
  // the pool alive until the dial ends.
  static asio::awaitable<void> dial_task(std::shared_ptr<Pool> self, ConnectionId id, std::optional<PeerId> peer,
                                         std::vector<Multiaddr> addresses) {
    // The concurrency limit holds per dial, not for the pool: two dials with a limit of 4 can have
    // 8 attempts in flight.
    auto connection = co_await dial_addresses(self->transport_, std::move(addresses), std::move(peer),
                                              self->config_.connection_setup_timeout, self->config_.dial_concurrency);
    if (!connection) {
      self->to_node(DialFailed{id, std::move(connection.error())});
      co_return;
    }
    self->established(id, std::move(*connection));
  }

  std::shared_ptr<Transport> transport_;
  asio::any_io_executor worker_;
  asio::any_io_executor node_;  // posted to only until shutdown(), while the Swarm and its thread live
  std::weak_ptr<Inbox<Message>> inbox_;
  std::shared_ptr<std::atomic<ConnectionId>> next_id_;
  SwarmConfig config_;
  std::map<ConnectionId, std::shared_ptr<ConnectionTask<H>>> connections_;
  std::map<uint64_t, PendingIncoming> incoming_;
  std::set<ListenerId> listeners_;
  bool detached_ = false;
};

}  // namespace netstack::swarm::detail
