#pragma once
// The swarm: connections to peers and the protocol modules that use them.
//
// Design. A protocol module is a pair: a behaviour (NetworkBehaviour), one per node, that runs on the
// node's own thread, and a connection handler (ConnectionHandler), one per connection, that runs on
// the stack's single worker thread "swarm-rt" next to the transport. The two halves share no memory;
// the swarm carries their messages: handler outputs go to the module through the node thread's inbox,
// module messages (NotifyHandler) are posted to the connection's task on the worker. Both halves are
// poll-driven: the swarm calls poll() for one action at a time after every event it hands them (and
// whenever they call their wake function), so a module's outputs leave first-in first-out, one per
// work step.
//
// Modules compose: ComposedBehaviour<A, B, ...> is itself a module whose members are asked in member
// order. Its event type is std::variant<A::OutEvent, B::OutEvent, ...> (by index, so two members may
// share a type) and the event loop matches on that variant; notifications reach every member in
// order; the first member with an action supplies the work step; any member refusing a connection
// refuses it. Its handler negotiates inbound streams against the union of the members' protocols and
// routes each stream to the member that serves it; outbound streams return to the member that asked.
//
// Connections: every established connection gets a task on the worker that accepts the peer's
// streams, negotiates them with multistream-select (time-limited), runs the handler's requests for
// outbound streams, and closes the connection when no stream has kept it alive for the idle timeout
// (a module can mark a stream as not keeping the connection alive, as ping does). Dials and incoming
// handshakes that do not produce a connection within the set-up timeout fail. The node thread keeps
// the swarm's view of established connections and dials, which the dial conditions, connected_peers()
// and close_peer() use, so those are consistent with the notifications the modules have seen.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include "netstack/swarm/config.h"
#include "netstack/swarm/messages.h"
#include "netstack/swarm/pool.h"
#include "runtime/overloaded.h"
#include "runtime/run_and_wait.h"

namespace netstack::swarm {

// The node-thread face of the stack for one behaviour B (usually a ComposedBehaviour). Node thread
// only: construct, use and destroy it there; the worker executor must outlive it.
template <class B>
class Swarm {
 public:
  using Event = SwarmEvent<typename B::OutEvent>;
  using Handler = typename B::Handler;

  Swarm(B behaviour, PeerId local_peer, std::shared_ptr<Transport> transport, asio::any_io_executor worker,
        asio::any_io_executor node, SwarmConfig config = {})
      : behaviour_(std::move(behaviour)),
        local_peer_(std::move(local_peer)),
        worker_(worker),
        inbox_(std::make_shared<detail::Inbox<Message>>(node)),
        next_id_(std::make_shared<std::atomic<ConnectionId>>(1)),
        pool_(std::make_shared<detail::Pool<Handler>>(std::move(transport), worker, node, inbox_, next_id_, config)) {
    // Weak, as a behaviour may pass its waker to work that outlives the swarm.
    behaviour_.set_waker([weak = std::weak_ptr(inbox_)] {
      if (auto inbox = weak.lock()) inbox->ready.notify();
    });
    rt::run_and_wait(worker_, [pool = pool_] { pool->attach(); });
  }

  // Closes every connection and listener and waits until the worker has let go of the node.
  ~Swarm() {
    rt::run_and_wait(worker_, [pool = std::move(pool_)]() mutable {
      pool->shutdown();
      pool.reset();
    });
  }

  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  B& behaviour() { return behaviour_; }
  const PeerId& local_peer_id() const { return local_peer_; }

  // Starts listening; the bound addresses follow as NewListenAddr events.
  rt::Expected<ListenerId, ListenError> listen_on(const Multiaddr& address) {
    return rt::run_and_wait(worker_, [&] { return pool_->listen(address); });
  }

  // Starts a dial unless its condition fails; the outcome follows as ConnectionEstablished or
  // OutgoingConnectionError.
  rt::Expected<ConnectionId, DialError> dial(DialOpts opts) {
    const ConnectionId id = (*next_id_)++;
    auto refuse = [&](DialError::Kind kind) -> rt::Expected<ConnectionId, DialError> {
      DialError error{kind, {}};
      behaviour_.on_swarm_event(FromSwarm(OutgoingConnectionError{opts.peer, id, error}));
      return rt::unexpected(std::move(error));
    };
    std::optional<PeerId> peer = opts.peer;
    if (!peer && opts.addresses.size() == 1) peer = opts.addresses.front().peer_id();
    if (peer && !condition_holds(*peer, opts.condition)) return refuse(DialError::Kind::ConditionFalse);
    std::vector<Multiaddr> addresses = std::move(opts.addresses);
    if (peer) {
      for (auto& address : behaviour_.addresses_of_peer(*peer))
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    if (addresses.empty()) return refuse(DialError::Kind::NoAddresses);
    pending_dials_.emplace(id, peer);
    Dialing dialing{peer, id};
    behaviour_.on_swarm_event(FromSwarm(dialing));
    ready_.push_back(Event(dialing));
    asio::post(worker_, [pool = pool_, id, peer, addresses = std::move(addresses)]() mutable {
      pool->dial(id, std::move(peer), std::move(addresses));
    });
    return id;
  }

  // Closes every established connection to `peer`; false when there is none.
  bool close_peer(const PeerId& peer) {
    bool any = false;
    for (auto& [id, entry] : established_) {
      if (entry.peer != peer) continue;
      any = true;
      close_connection(id);
    }
    return any;
  }

  bool close_connection(ConnectionId id) {
    if (!established_.contains(id)) return false;
    asio::post(worker_, [pool = pool_, id] { pool->close(id); });
    return true;
  }

  // Peers with at least one established connection, each once, ordered.
  std::vector<PeerId> connected_peers() const {
    std::set<PeerId> peers;
    for (auto& [id, entry] : established_) peers.insert(entry.peer);
    return {peers.begin(), peers.end()};
  }
  bool is_connected(const PeerId& peer) const { return connection_count(peer) > 0; }
  std::vector<ConnectionId> connections_of(const PeerId& peer) const {
    std::vector<ConnectionId> ids;
    for (auto& [id, entry] : established_)
      if (entry.peer == peer) ids.push_back(id);
    return ids;
  }
  const std::vector<Multiaddr>& listen_addresses() const { return listen_addresses_; }

  // The next event. Each step first asks the behaviour for an action, then takes the worker's news.
  asio::awaitable<Event> next_event() {
    co_return std::move(*co_await next_event_or([](bool) { return false; }));
  }

  // The next event, or nothing once `stop(event_ready)` says so. It is asked whenever an event is
  // ready (true) and before every wait (false); a caller whose answer changes for a reason the swarm
  // cannot see calls wake().
  asio::awaitable<std::optional<Event>> next_event_or(std::function<bool(bool event_ready)> stop) {
    for (;;) {
      if (!ready_.empty()) {
        if (stop(true)) co_return std::nullopt;
        Event event = std::move(ready_.front());
        ready_.pop_front();
        co_return event;
      }
      if (auto action = behaviour_.poll()) {
        perform(std::move(*action));
        continue;
      }
      if (!inbox_->queue.empty()) {
        Message message = std::move(inbox_->queue.front());
        inbox_->queue.pop_front();
        take(std::move(message));
        continue;
      }
      if (stop(false)) co_return std::nullopt;
      co_await inbox_->ready.wait();
    }
  }

  // Makes a waiting next_event_or() ask its `stop` again. Node thread only.
  void wake() { inbox_->ready.notify(); }

 private:
  using Message = detail::ToNode<typename Handler::OutEvent>;
  struct Entry {
    PeerId peer;
    ConnectedPoint endpoint;
  };

  size_t connection_count(const PeerId& peer) const {
    size_t count = 0;
    for (auto& [id, entry] : established_) count += entry.peer == peer;
    return count;
  }

  bool condition_holds(const PeerId& peer, PeerCondition condition) const {
    const bool connected = is_connected(peer);
    bool dialing = false;
    for (auto& [id, target] : pending_dials_) dialing |= target == peer;
    switch (condition) {
      case PeerCondition::Always: return true;
      case PeerCondition::Disconnected: return !connected;
      case PeerCondition::NotDialing: return !dialing;
      case PeerCondition::DisconnectedAndNotDialing: return !connected && !dialing;
    }
    return false;
  }

  void notify(FromSwarm notification) {
    behaviour_.on_swarm_event(notification);
    ready_.push_back(to_swarm_event<typename B::OutEvent>(std::move(notification)));
  }

  void perform(BehaviourAction<typename B::OutEvent, typename B::HandlerIn> action) {
    std::visit(rt::Overloaded{
                   [&](GenerateEvent<typename B::OutEvent>& generated) {
                     ready_.push_back(Event(BehaviourEvent<typename B::OutEvent>{std::move(generated.event)}));
                   },
                   [&](DialPeer& dial_action) { (void)dial(std::move(dial_action.opts)); },
                   [&](NotifyHandler<typename B::HandlerIn>& message) {
                     std::optional<ConnectionId> target = message.connection;
                     if (!target) {
                       auto ids = connections_of(message.peer);
                       if (!ids.empty()) target = ids.front();
                     }
                     if (!target || !established_.contains(*target)) return;
                     asio::post(worker_, [pool = pool_, id = *target, event = std::move(message.event)]() mutable {
                       pool->deliver(id, std::move(event));
                     });
                   },
                   [&](CloseConnection& close) {
                     if (close.connection) {
                       close_connection(*close.connection);
                     } else {
                       close_peer(close.peer);
                     }
                   },
               },
               action);
  }

  void take(Message message) {
    std::visit(rt::Overloaded{
                   [&](detail::Established& e) { connection_up(std::move(e)); },
                   [&](detail::Closed& e) {
                     auto entry = established_.extract(e.id);
                     if (entry.empty()) return;  // a refused connection: never announced
                     const size_t remaining = connection_count(entry.mapped().peer);
                     notify(FromSwarm(ConnectionClosed{entry.mapped().peer, e.id, entry.mapped().endpoint,
                                                       std::move(e.cause), remaining}));
                   },
                   [&](detail::HandlerOutput<typename Handler::OutEvent>& e) {
                     if (!established_.contains(e.id)) return;
                     behaviour_.on_connection_handler_event(e.peer, e.id, std::move(e.event));
                   },
                   [&](detail::DialFailed& e) {
                     auto pending = pending_dials_.extract(e.id);
                     notify(FromSwarm(OutgoingConnectionError{pending.empty() ? std::nullopt : pending.mapped(), e.id,
                                                              std::move(e.error)}));
                   },
                   [&](FromSwarm& e) {
                     if (auto* added = std::get_if<NewListenAddr>(&e)) listen_addresses_.push_back(added->address);
                     if (auto* expired = std::get_if<ExpiredListenAddr>(&e)) {
                       std::erase(listen_addresses_, expired->address);
                     }
                     notify(std::move(e));
                   },
               },
               message);
  }

  void connection_up(detail::Established e) {
    const bool dialed = pending_dials_.erase(e.id) > 0;
    auto handler = behaviour_.handle_established_connection(ConnectionInfo{e.peer, e.id, e.endpoint});
    if (!handler) {
      P2P_DEBUG("netstack::swarm", "Connection denied", field("cid", e.id), field("peer", e.peer),
                field("reason", handler.error().reason));
      asio::post(worker_, [pool = pool_, id = e.id] { pool->close(id); });
      if (dialed) {
        notify(FromSwarm(OutgoingConnectionError{e.peer, e.id, DialError{DialError::Kind::Denied, {}}}));
      } else {
        notify(FromSwarm(IncomingConnectionError{e.id, e.endpoint.local_address, e.endpoint.remote_address,
                                                 "connection denied: " + handler.error().reason}));
      }
      return;
    }
    const size_t others = connection_count(e.peer);
    established_.emplace(e.id, Entry{e.peer, e.endpoint});
    asio::post(worker_, [pool = pool_, id = e.id, handler = std::move(*handler)]() mutable {
      pool->install(id, std::move(handler));
    });
    notify(FromSwarm(ConnectionEstablished{e.peer, e.id, e.endpoint, others}));
  }

  B behaviour_;
  PeerId local_peer_;
  asio::any_io_executor worker_;
  std::shared_ptr<detail::Inbox<Message>> inbox_;
  std::shared_ptr<std::atomic<ConnectionId>> next_id_;
  std::shared_ptr<detail::Pool<Handler>> pool_;
  std::map<ConnectionId, Entry> established_;
  std::map<ConnectionId, std::optional<PeerId>> pending_dials_;
  std::vector<Multiaddr> listen_addresses_;
  std::deque<Event> ready_;
};

}  // namespace netstack::swarm
