/*
 * Runs a connection as a group of coroutines that share one task object and keep it alive. watch()
 * waits for the end and calls finish(); install() adds the handler and starts accepting streams.
 * From then on each stream result, message or wake goes to the handler or straight to drain(),
 * which carries out the handler's actions and then re-evaluates the idle timer. finish() sets
 * closed_ and destroys the handler, so code that resumes after a co_await must test closed_ before
 * touching handler_. The task must already be held by a shared_ptr when watch() or install() is
 * called.
 */
#pragma once
// One established connection on the worker: its handler, the streams it accepts and opens, and its
// idle timer. Internal to Swarm.
#include <memory>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "netstack/swarm/config.h"
#include "netstack/swarm/messages.h"
#include "netstack/swarm/upgrade.h"
#include "runtime/log/logger.h"
#include "runtime/overloaded.h"

namespace netstack::swarm::detail {

// Owns the tasks; a task reports to it (pool.h).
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
      // An idle close goes through the ordinary connection_->close(0), so the cause stored
      // beforehand replaces whatever closed() reports.
      self->finish(self->idle_cause_ ? *self->idle_cause_ : std::move(cause));
    }, asio::detached);
  }

  void install(std::unique_ptr<H> handler) {
    // The connection may have ended before its handler arrived; the handler is then simply
    // destroyed.
    if (closed_) return;
    handler_ = std::move(handler);
    // The task owns both the handler and keep_alive_, so a strong pointer in their callbacks would
    // form a cycle and the task would never be freed.
    std::weak_ptr<ConnectionTask> weak = this->shared_from_this();
    keep_alive_ = std::make_shared<KeepAlive>([weak] {
      if (auto self = weak.lock()) self->update_idle();
    });
    handler_->start(HandlerContext{worker_, [weak] {
                                     if (auto self = weak.lock()) self->wake();
                                   },
                                   peer(), id_, connection_->congestion()});
    asio::co_spawn(worker_, accept_loop(this->shared_from_this()), asio::detached);
    // Collects actions the handler already has after start(), and arms the idle timer, so a
    // connection that never gets a stream times out too.
    drain();
  }

  void deliver(In event) {
    // Messages that arrive before install() or after the end are dropped.
    if (closed_ || !handler_) return;
    handler_->on_behaviour_event(std::move(event));
    drain();
  }

  void close() {
    // Only asks for the close. closed_ stays false until watch() sees the connection end and calls
    // finish().
    if (!closed_) connection_->close(0);
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ConnectionTask> self) {
    for (;;) {
      auto stream = co_await self->connection_->accept_stream();
      if (!stream || self->closed_) co_return;
      // Each stream negotiates in its own coroutine, so a slow one does not delay accepting the
      // next.
      asio::co_spawn(self->worker_, inbound(self, std::move(*stream)), asio::detached);
    }
  }

  // A stream the peer opened keeps the connection alive only once it speaks a protocol we serve: a
  // peer cannot hold an idle connection open with streams that never finish negotiating.
  static asio::awaitable<void> inbound(std::shared_ptr<ConnectionTask> self, std::unique_ptr<Stream> stream) {
    if (self->closed_) co_return;
    auto negotiated = co_await accept_inbound(std::move(stream), self->handler_->inbound_protocols(),
                                              self->config_.inbound_negotiation_timeout, self->keep_alive_, self->id_);
    if (!negotiated || self->closed_) co_return;
    self->handler_->on_inbound_stream(std::move(negotiated));
    self->drain();
  }

  static asio::awaitable<void> outbound(std::shared_ptr<ConnectionTask> self, OutboundRequest request,
                                        KeepAlive::Guard guard) {
    auto negotiated = co_await open_outbound(*self->connection_, self->id_, request, std::move(guard));
    // If the connection ended during negotiation, the handler is gone and hears neither success
    // nor failure.
    if (self->closed_) co_return;
    if (negotiated) {
      self->handler_->on_outbound_stream(std::move(*negotiated), request.info);
    } else {
      self->handler_->on_outbound_failure(negotiated.error(), request.info);
    }
    self->drain();
  }

  void wake() {
    // Several wakes before the posted drain runs collapse into one. Posting keeps the handler from
    // being polled in the middle of the call that woke it.
    if (wake_posted_ || closed_) return;
    wake_posted_ = true;
    asio::post(worker_, [self = this->shared_from_this()] {
      // Cleared before draining, so a wake raised during the drain posts another one instead of
      // being swallowed.
      self->wake_posted_ = false;
      self->drain();
    });
  }

  // Takes the handler's actions until it has none.
  void drain() {
    if (closed_ || !handler_) return;
    // A drain() entered from inside the loop below must not poll the handler again in a nested
    // call; it leaves a mark and the outer loop makes another round.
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
        std::visit(rt::Overloaded{
                       [&](OutboundRequest& request) {
                         // The guard is acquired here rather than inside the coroutine, so the
                         // requested stream already counts when update_idle() runs at the end of
                         // this drain.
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
    // keep_alive_ is null until install(), so no idle timeout applies before there is a handler.
    if (closed_ || !keep_alive_) return;
    if (keep_alive_->count() > 0) {
      if (idle_armed_) {
        idle_armed_ = false;
        idle_timer_.cancel();
      }
      return;
    }
    // A running countdown is left alone: messages and wakes that open no stream do not push the
    // deadline back.
    if (idle_armed_) return;
    idle_armed_ = true;
    // Cancelling cannot recall a completion that is already queued without an error. If wait 1
    // expires, a stream comes and goes, and wait 2 is armed, the late completion of wait 1 sees 1
    // != 2 and returns.
    const uint64_t generation = ++idle_generation_;
    idle_timer_.expires_after(config_.idle_connection_timeout);
    idle_timer_.async_wait([weak = this->weak_from_this(), generation](std::error_code error) {
      auto self = weak.lock();
      if (error || !self || self->closed_ || self->idle_generation_ != generation) return;
      self->idle_armed_ = false;
      // Covers a late completion when no newer wait was armed: the generation still matches, but a
      // stream is open.
      if (self->keep_alive_->count() > 0) return;
      P2P_DEBUG("netstack::swarm", "Closing idle connection", field("cid", self->id_), field("peer", self->peer()));
      // Must be set before close(), because watch() reads it once the connection has ended.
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
  // Null before install() and again after finish().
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

}  // namespace netstack::swarm::detail
