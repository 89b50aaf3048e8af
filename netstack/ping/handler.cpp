/*
 * Runs up to two coroutines per connection over one shared State: answer_loop echoes the peer's
 * pings and ping_loop sends ours. The outbound side is a state machine: poll() turns NeedsStream
 * into a stream request, the swarm replies through on_outbound_stream or on_outbound_failure, and
 * the loop or the timer later sets NeedsStream again. Results queue in State until poll() hands
 * them on. start() must come first, since context and timer are empty until then.
 */
#include "netstack/ping/handler.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/log/logger.h"

namespace netstack::ping {

Handler::Handler(Config config) : state_(std::make_shared<State>()) {
  state_->config = config;
  state_->handler = liveness_.token();
}

Handler::~Handler() {
  // Wakes a pending interval wait with an error. A loop suspended inside send_ping is not woken by
  // this; it finds the token dead when it resumes.
  if (state_->timer) state_->timer->cancel();
}

void Handler::start(const swarm::HandlerContext& context) {
  state_->context = context;
  state_->timer.emplace(context.executor);
}

void Handler::on_inbound_stream(std::unique_ptr<swarm::NegotiatedStream> stream) {
  stream->ignore_for_keep_alive();
  if (state_->answering) {
    P2P_DEBUG("netstack::ping", "Resetting a second inbound ping stream", field("cid", state_->context->connection));
    stream->reset();
    return;
  }
  // Set before the coroutine is spawned, so that a further stream is refused even if the loop has
  // not yet run.
  state_->answering = true;
  asio::co_spawn(state_->context->executor, answer_loop(state_, std::move(stream)), asio::detached);
}

asio::awaitable<void> Handler::answer_loop(std::shared_ptr<State> state,
                                           std::unique_ptr<swarm::NegotiatedStream> stream) {
  auto answered = co_await answer_pings(*stream, state->config.inbound_timeout);
  if (!answered) {
    P2P_DEBUG("netstack::ping", "Inbound ping stream ended", field("cid", state->context->connection),
              field("error", describe(answered.error())));
  }
  // Reached after failure and normal end alike; otherwise every later inbound stream would be
  // reset.
  state->answering = false;
}

void Handler::on_outbound_stream(std::unique_ptr<swarm::NegotiatedStream> stream, uint64_t) {
  stream->ignore_for_keep_alive();
  state_->outbound = Outbound::Pinging;
  asio::co_spawn(state_->context->executor, ping_loop(state_, std::move(stream)), asio::detached);
}

void Handler::on_outbound_failure(swarm::StreamUpgradeError error, uint64_t) {
  if (error == swarm::StreamUpgradeError::NotSupported) {
    // The peer will not start serving ping on this connection; say so once and stop.
    state_->results.push_back(rt::unexpected(PingError{PingError::Kind::Unsupported, {}}));
    // poll() asks for a stream only in NeedsStream and no timer is started here, so this state is
    // final.
    state_->outbound = Outbound::Disabled;
    return;
  }
  const auto kind = error == swarm::StreamUpgradeError::Timeout ? PingError::Kind::Timeout : PingError::Kind::Other;
  state_->results.push_back(rt::unexpected(PingError{kind, std::string(swarm::describe(error))}));
  retry_after_interval(state_);
}

std::optional<swarm::HandlerAction<PingResult>> Handler::poll() {
  if (!state_->results.empty()) {
    auto result = std::move(state_->results.front());
    state_->results.pop_front();
    return swarm::ToBehaviour<PingResult>{std::move(result)};
  }
  if (state_->outbound == Outbound::NeedsStream) {
    // Changed before returning, so that the next poll() does not request a second stream.
    state_->outbound = Outbound::Requested;
    return swarm::OutboundRequest{std::string(PROTOCOL), state_->config.timeout, 0};
  }
  return std::nullopt;
}

void Handler::retry_after_interval(const std::shared_ptr<State>& state) {
  state->outbound = Outbound::Waiting;
  state->timer->expires_after(state->config.interval);
  state->timer->async_wait([state](std::error_code error) {
    // The callback holds State, not the handler. The token check covers an expiry that was already
    // queued when the destructor cancelled the timer.
    if (error || !state->handler.alive()) return;
    state->outbound = Outbound::NeedsStream;
    state->context->wake();
  });
}

asio::awaitable<void> Handler::ping_loop(std::shared_ptr<State> state, std::unique_ptr<swarm::NegotiatedStream> stream) {
  for (bool fresh = true;; fresh = false) {
    auto result = co_await send_ping(*stream, state->config.timeout);
    if (!state->handler.alive()) co_return;
    const bool failed = !result.has_value();
    // Only a reused stream may end unreported, and it has carried at least one answered ping, so a
    // peer that fails every first ping is still reported and waits out the interval. Timeouts are
    // reported on any stream.
    if (failed && !fresh && result.error().kind != PingError::Kind::Timeout) {
      // Peers may end a stream they have answered on for a while (js-libp2p resets inbound ping
      // streams after its own timeout): that is no failure of the peer; ping again on a new stream.
      P2P_DEBUG("netstack::ping", "Ping stream ended by the peer, opening a new one",
                field("cid", state->context->connection), field("error", describe(result.error())));
      state->outbound = Outbound::NeedsStream;
      state->context->wake();
      co_return;
    }
    if (failed) {
      P2P_DEBUG("netstack::ping", "Ping failed", field("cid", state->context->connection),
                field("error", describe(result.error())));
    }
    state->results.push_back(std::move(result));
    state->context->wake();
    if (failed) {
      // A failed stream is dropped; the next ping opens a new one after the interval.
      retry_after_interval(state);
      co_return;
    }
    std::error_code error;
    state->timer->expires_after(state->config.interval);
    // Redirecting the error makes a cancelled wait return here instead of throwing out of the
    // detached coroutine.
    co_await state->timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (!state->handler.alive() || error) co_return;
  }
}

}  // namespace netstack::ping
