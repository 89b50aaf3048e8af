#pragma once
// The worker-thread half of the swarm: transport, listeners, dials and one task per connection that
// runs the connection's handler. Internal to Swarm.
#include <deque>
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

#include "netstack/swarm/async_event.h"
#include "netstack/swarm/behaviour.h"
#include "netstack/swarm/upgrade.h"
#include "runtime/log/logger.h"

namespace netstack::swarm {

// Timeouts of the connection machinery.
struct SwarmConfig {
  // A dial or an incoming handshake that has not produced a connection by then fails.
  Duration connection_setup_timeout = std::chrono::seconds(10);
  // A connection without any stream that keeps it alive for this long is closed.
  Duration idle_connection_timeout = std::chrono::seconds(10);
  // Time limit for negotiating a stream the peer opened.
  Duration inbound_negotiation_timeout = DEFAULT_NEGOTIATION_TIMEOUT;
};

namespace detail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Messages from the worker to the node thread.
struct Established {
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
};
struct Closed {
  ConnectionId id;
  CloseCause cause;
};
template <class Out>
struct HandlerOutput {
  ConnectionId id;
  PeerId peer;
  Out event;
};
struct DialFailed {
  ConnectionId id;
  DialError error;
};
template <class Out>
using ToNode = std::variant<Established, Closed, HandlerOutput<Out>, DialFailed, FromSwarm>;

// The node thread's queue of worker messages. Node thread only: created, used and destroyed there
// (the worker posts onto that thread and never holds one, since its timer belongs to the node's
// executor, which may go before the worker's abandoned work does).
template <class Msg>
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : ready(executor) {}
  std::deque<Msg> queue;
  AsyncEvent ready;
};

template <class H>
class Pool;

// One established connection and its handler. Worker thread only.
template <class H>
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask<H>> {
 public:
  using In = typename H::InEvent;
  using Out = typename H::OutEvent;

  ConnectionTask(std::weak_ptr<Pool<H>> pool, ConnectionId id, std::shared_ptr<Connection> connection,
                 asio::any_io_executor worker, SwarmConfig config)
      : pool_(std::move(pool)),
        id_(id),
        connection_(std::move(connection)),
        worker_(worker),
        config_(config),
        idle_timer_(worker) {}

  ConnectionId id() const { return id_; }
  const PeerId& peer() const { return connection_->remote_peer(); }

  // Waits for the end of the connection; runs from establishment on, before a handler exists.
  void watch() {
    asio::co_spawn(worker_, [self = this->shared_from_this()]() -> asio::awaitable<void> {
      CloseCause cause = co_await self->connection_->closed();
      self->finish(self->idle_cause_ ? *self->idle_cause_ : std::move(cause));
    }, asio::detached);
  }

  void install(std::unique_ptr<H> handler) {
    if (closed_) return;
    handler_ = std::move(handler);
    std::weak_ptr<ConnectionTask> weak = this->shared_from_this();
    keep_alive_ = std::make_shared<KeepAlive>([weak] {
      if (auto self = weak.lock()) self->update_idle();
    });
    handler_->start(HandlerContext{worker_, [weak] {
                                     if (auto self = weak.lock()) self->wake();
                                   },
                                   peer(), id_});
    asio::co_spawn(worker_, accept_loop(this->shared_from_this()), asio::detached);
    drain();
  }

  void deliver(In event) {
    if (closed_ || !handler_) return;
    handler_->on_behaviour_event(std::move(event));
    drain();
  }

  void close() {
    if (!closed_) connection_->close(0);
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ConnectionTask> self) {
    for (;;) {
      auto stream = co_await self->connection_->accept_stream();
      if (!stream || self->closed_) co_return;
      asio::co_spawn(self->worker_, inbound(self, std::move(*stream), KeepAlive::acquire(self->keep_alive_)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> inbound(std::shared_ptr<ConnectionTask> self, std::unique_ptr<Stream> stream,
                                       KeepAlive::Guard guard) {
    if (self->closed_) co_return;
    auto negotiated = co_await accept_inbound(std::move(stream), self->handler_->inbound_protocols(),
                                              self->config_.inbound_negotiation_timeout, std::move(guard), self->id_);
    if (!negotiated || self->closed_) co_return;
    self->handler_->on_inbound_stream(std::move(negotiated));
    self->drain();
  }

  static asio::awaitable<void> outbound(std::shared_ptr<ConnectionTask> self, OutboundRequest request,
                                        KeepAlive::Guard guard) {
    auto negotiated = co_await open_outbound(*self->connection_, self->id_, request, std::move(guard));
    if (self->closed_) co_return;
    if (negotiated) {
      self->handler_->on_outbound_stream(std::move(*negotiated), request.info);
    } else {
      self->handler_->on_outbound_failure(negotiated.error(), request.info);
    }
    self->drain();
  }

  void wake() {
    if (wake_posted_ || closed_) return;
    wake_posted_ = true;
    asio::post(worker_, [self = this->shared_from_this()] {
      self->wake_posted_ = false;
      self->drain();
    });
  }

  // Takes the handler's actions until it has none.
  void drain() {
    if (closed_ || !handler_) return;
    if (draining_) {
      redrain_ = true;
      return;
    }
    draining_ = true;
    do {
      redrain_ = false;
      while (!closed_) {
        auto action = handler_->poll();
        if (!action) break;
        std::visit(Overloaded{
                       [&](OutboundRequest& request) {
                         asio::co_spawn(worker_,
                                        outbound(this->shared_from_this(), std::move(request),
                                                 KeepAlive::acquire(keep_alive_)),
                                        asio::detached);
                       },
                       [&](ToBehaviour<Out>& output) {
                         if (auto pool = pool_.lock())
                           pool->to_node(HandlerOutput<Out>{id_, peer(), std::move(output.event)});
                       },
                   },
                   *action);
      }
    } while (redrain_ && !closed_);
    draining_ = false;
    update_idle();
  }

  void update_idle() {
    if (closed_ || !keep_alive_) return;
    if (keep_alive_->count() > 0) {
      if (idle_armed_) {
        idle_armed_ = false;
        idle_timer_.cancel();
      }
      return;
    }
    if (idle_armed_) return;
    idle_armed_ = true;
    const uint64_t generation = ++idle_generation_;
    idle_timer_.expires_after(config_.idle_connection_timeout);
    idle_timer_.async_wait([weak = this->weak_from_this(), generation](std::error_code error) {
      auto self = weak.lock();
      if (error || !self || self->closed_ || self->idle_generation_ != generation) return;
      self->idle_armed_ = false;
      if (self->keep_alive_->count() > 0) return;
      P2P_DEBUG("netstack::swarm", "Closing idle connection", field("cid", self->id_), field("peer", self->peer()));
      self->idle_cause_ = CloseCause{CloseCause::Kind::IdleTimeout, 0, "no open stream for the idle-connection timeout"};
      self->connection_->close(0);
    });
  }

  void finish(CloseCause cause) {
    if (closed_) return;
    closed_ = true;
    idle_timer_.cancel();
    // The handler's streams release their keep-alive guards while it goes; closed_ makes that a no-op.
    handler_.reset();
    if (auto pool = pool_.lock()) pool->connection_ended(id_, std::move(cause));
  }

  std::weak_ptr<Pool<H>> pool_;
  ConnectionId id_;
  std::shared_ptr<Connection> connection_;
  asio::any_io_executor worker_;
  SwarmConfig config_;
  std::unique_ptr<H> handler_;
  std::shared_ptr<KeepAlive> keep_alive_;
  asio::steady_timer idle_timer_;
  std::optional<CloseCause> idle_cause_;
  uint64_t idle_generation_ = 0;
  bool idle_armed_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool redrain_ = false;
  bool wake_posted_ = false;
};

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
    detached_ = true;
    transport_->set_listener_events([](ListenerEvent) {});
    for (auto listener : listeners_) transport_->remove_listener(listener);
    auto connections = connections_;
    for (auto& [id, task] : connections) task->close();
  }

  void to_node(Message message) {
    if (detached_) return;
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
    Multiaddr local_address;
    Multiaddr send_back_address;
    std::shared_ptr<asio::steady_timer> timer;
  };

  void on_listener_event(ListenerEvent event) {
    std::visit(Overloaded{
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
    const ConnectionId id = (*next_id_)++;
    auto timer = std::make_shared<asio::steady_timer>(worker_, config_.connection_setup_timeout);
    incoming_.emplace(e.upgrade, PendingIncoming{id, e.local_address, e.send_back_address, timer});
    timer->async_wait([weak = this->weak_from_this(), upgrade = e.upgrade](std::error_code error) {
      auto self = weak.lock();
      if (error || !self) return;
      auto pending = self->incoming_.extract(upgrade);
      if (pending.empty()) return;
      self->to_node(FromSwarm(IncomingConnectionError{pending.mapped().id, pending.mapped().local_address,
                                                      pending.mapped().send_back_address,
                                                      "connection set-up timed out"}));
    });
    to_node(FromSwarm(IncomingConnection{id, e.local_address, e.send_back_address}));
  }

  void established(ConnectionId id, std::shared_ptr<Connection> connection) {
    if (detached_) {
      connection->close(0);
      return;
    }
    auto task = std::make_shared<ConnectionTask<H>>(this->weak_from_this(), id, connection, worker_, config_);
    connections_.emplace(id, task);
    to_node(Established{id, connection->remote_peer(), connection->endpoint()});
    task->watch();
  }

  // One transport dial raced against the set-up timeout; a connection that arrives too late is closed.
  static asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> dial_one(
      std::shared_ptr<Pool> self, Multiaddr address, std::optional<PeerId> peer) {
    struct Race {
      explicit Race(asio::any_io_executor executor) : done(executor) {}
      std::optional<rt::Expected<std::shared_ptr<Connection>, DialFailure>> result;
      bool timed_out = false;
      AsyncEvent done;
    };
    auto race = std::make_shared<Race>(self->worker_);
    asio::co_spawn(self->worker_, [transport = self->transport_, race, address, peer]() -> asio::awaitable<void> {
      auto result = co_await transport->dial(address, peer);
      if (race->timed_out) {
        if (result) (*result)->close(0);
        co_return;
      }
      race->result = std::move(result);
      race->done.notify();
    }, asio::detached);
    asio::steady_timer timer(self->worker_, self->config_.connection_setup_timeout);
    timer.async_wait([race](std::error_code error) {
      if (error || race->result) return;
      race->timed_out = true;
      race->done.notify();
    });
    while (!race->result && !race->timed_out) co_await race->done.wait();
    timer.cancel();
    if (!race->result) co_return rt::unexpected(DialFailure{address, DialFailure::Kind::TimedOut, std::nullopt});
    co_return std::move(*race->result);
  }

  static asio::awaitable<void> dial_task(std::shared_ptr<Pool> self, ConnectionId id, std::optional<PeerId> peer,
                                         std::vector<Multiaddr> addresses) {
    std::vector<DialFailure> failures;
    for (auto& address : addresses) {
      auto connection = co_await dial_one(self, address, peer);
      if (!connection) {
        failures.push_back(std::move(connection.error()));
        continue;
      }
      if (peer && (*connection)->remote_peer() != *peer) {
        (*connection)->close(0);
        failures.push_back(DialFailure{address, DialFailure::Kind::PeerIdMismatch,
                                       rt::Error("dialled " + peer->to_base58() + ", reached " +
                                                 (*connection)->remote_peer().to_base58())});
        continue;
      }
      self->established(id, std::move(*connection));
      co_return;
    }
    self->to_node(DialFailed{id, DialError{DialError::Kind::Transport, std::move(failures)}});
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

}  // namespace detail
}  // namespace netstack::swarm
