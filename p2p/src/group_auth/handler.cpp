#include "p2p/src/group_auth/handler.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "p2p/src/group_auth/token_text.h"
#include "runtime/log/logger.h"

namespace p2p::group_auth {

namespace {
constexpr std::string_view TARGET = "p2p::group_auth::handler";

rt::Error stream_error(std::string_view what, netstack::StreamError error) {
  return rt::Error(std::string(what), rt::Error(std::string(netstack::describe(error))));
}

rt::Expected<rt::Bytes, AuthFailure> token_frame(const SignedPeerGroupToken& token) {
  auto text = encode_signed_token(token);
  if (!text) {
    return rt::unexpected(AuthFailure::other(
        rt::Error("group auth token encoding failed", rt::Error(std::string(describe(text.error()))))));
  }
  auto frame = encode_frame({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  if (!frame) return rt::unexpected(AuthFailure::other(rt::Error(frame.error().to_string())));
  return std::move(*frame);
}
}  // namespace

template <class Outcome>
void GroupAuthHandler::Task<Outcome>::discard() {
  discarded = true;
  if (stream) stream->reset();
}

GroupAuthHandler::GroupAuthHandler(const GroupAuthConfig& config, netstack::PeerId remote_peer,
                                   netstack::ConnectionId connection)
    : group_id_(config.group_id),
      own_token_(config.own_token),
      group_public_key_(config.group_keypair.public_key()),
      timings_(config.timings),
      remote_peer_(std::move(remote_peer)),
      connection_(connection),
      state_(std::make_shared<State>()) {
  state_->next_pause = timings_.first_retry_pause;
  state_->handler = liveness_.token();
}

GroupAuthHandler::~GroupAuthHandler() {
  if (state_->retry_timer) state_->retry_timer->cancel();
  if (state_->receive) state_->receive->discard();
  if (state_->send) state_->send->discard();
}

void GroupAuthHandler::start(const netstack::swarm::HandlerContext& context) {
  state_->context = context;
  state_->retry_timer.emplace(context.executor);
}

void GroupAuthHandler::on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) {
  P2P_DEBUG(TARGET, "ConnectionEvent negotiated inbound", field("cid", connection_));
  if (state_->receive) state_->receive->discard();
  state_->receive = std::make_shared<ReceiveTask>();
  asio::co_spawn(state_->context->executor,
                 receive_token(state_, state_->receive, std::move(stream), timings_.token_timeout), asio::detached);
}

void GroupAuthHandler::on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t) {
  P2P_DEBUG(TARGET, "ConnectionEvent negotiated outbound", field("cid", connection_));
  if (state_->send) state_->send->discard();
  state_->send = std::make_shared<SendTask>();
  state_->outbound = OutboundState::Sending;
  asio::co_spawn(state_->context->executor, send_token(state_, state_->send, std::move(stream), own_token_),
                 asio::detached);
}

void GroupAuthHandler::on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t) {
  if (state_->send) {
    state_->send->discard();
    state_->send.reset();
  }
  const std::string text(netstack::swarm::describe(error));
  P2P_DEBUG(TARGET, "Dial upgrade error", field("cid", connection_), field("error", text));
  state_->pending_failures.push_back(AuthFailure::other(rt::Error(text)));
  pause_before_retry();
}

// A peer that cannot serve the protocol is asked again only after a pause that doubles with every
// failure, so it is not flooded with streams and its connection can still go idle.
void GroupAuthHandler::pause_before_retry() {
  state_->outbound = OutboundState::Paused;
  state_->retry_timer->expires_after(state_->next_pause);
  state_->next_pause = std::min(state_->next_pause * 2, timings_.max_retry_pause);
  state_->retry_timer->async_wait([state = state_](std::error_code error) {
    if (error || !state->handler.alive() || state->outbound != OutboundState::Paused) return;
    state->outbound = OutboundState::NeedsStream;
    state->context->wake();
  });
}

std::optional<AuthOutcome> GroupAuthHandler::judge_received() {
  auto task = state_->receive;
  if (!task || !task->outcome) return std::nullopt;
  state_->receive.reset();
  if (!*task->outcome) {
    const AuthFailure& failure = task->outcome->error();
    P2P_DEBUG(TARGET, "Inbound group auth error: " + failure.to_string(), field("cid", connection_));
    return rt::unexpected(failure);
  }
  P2P_DEBUG(TARGET, "Inbound group auth msg ready", field("cid", connection_));
  auto verified = verify_signed_token(group_id_, group_public_key_, remote_peer_, **task->outcome);
  if (!verified) {
    P2P_ERROR(TARGET, "Group auth token rejected: " + std::string(describe(verified.error())));
    return AuthResult::RejectedAuth;
  }
  return AuthResult::ValidAuth;
}

std::optional<netstack::swarm::HandlerAction<AuthOutcome>> GroupAuthHandler::poll() {
  using Action = netstack::swarm::HandlerAction<AuthOutcome>;
  using Output = netstack::swarm::ToBehaviour<AuthOutcome>;
  if (auto judged = judge_received()) return Action(Output{std::move(*judged)});
  for (;;) {
    if (!state_->pending_failures.empty()) {
      AuthFailure failure = std::move(state_->pending_failures.front());
      state_->pending_failures.pop_front();
      P2P_DEBUG(TARGET, "Group auth failure: " + failure.to_string(), field("cid", connection_));
      return Action(Output{rt::unexpected(std::move(failure))});
    }
    switch (state_->outbound) {
      case OutboundState::Sending: {
        auto task = state_->send;
        if (!task->outcome) return std::nullopt;
        state_->send.reset();
        state_->outbound = OutboundState::Done;
        if (*task->outcome) {
          P2P_DEBUG(TARGET, "Outbound group auth send success", field("cid", connection_));
          return std::nullopt;
        }
        AuthFailure failure = std::move(task->outcome->error());
        P2P_DEBUG(TARGET, "Outbound group auth error: " + failure.to_string(), field("cid", connection_));
        state_->pending_failures.push_back(std::move(failure));
        continue;
      }
      case OutboundState::Done:
        P2P_TRACE(TARGET, "Outbound group auth send done", field("cid", connection_));
        return std::nullopt;
      case OutboundState::Paused:
      case OutboundState::Requested: return std::nullopt;
      case OutboundState::NeedsStream:
        P2P_DEBUG(TARGET, "Outbound open stream for negotiation", field("cid", connection_));
        state_->outbound = OutboundState::Requested;
        return Action(netstack::swarm::OutboundRequest{std::string(PROTOCOL_ID), timings_.negotiation_timeout, 0});
    }
  }
}

// Reads the one frame of the peer's stream and decodes the token in it. A peer that sends nothing
// within `limit` of the stream's negotiation loses the stream (and cannot hold its connection open).
asio::awaitable<void> GroupAuthHandler::receive_token(std::shared_ptr<State> state, std::shared_ptr<ReceiveTask> task,
                                                      std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                                      Duration limit) {
  task->stream = stream.get();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([task](std::error_code error) {
    if (error || !task->stream) return;
    task->expired = true;
    task->stream->reset();
  });

  FrameReader reader;
  std::optional<netstack::StreamError> read_error;
  while (!reader.done()) {
    auto chunk = co_await stream->read_some();
    if (!chunk) {
      read_error = chunk.error();
      break;
    }
    if (chunk->empty()) {
      reader.finish();
      break;
    }
    reader.feed(chunk->span());
  }
  task->stream = nullptr;
  timer.cancel();
  stream.reset();
  if (task->discarded || !state->handler.alive()) co_return;

  if (task->expired) {
    task->outcome.emplace(rt::unexpected(AuthFailure::other(
        rt::Error("no group auth token within " + rt::log::render(limit) + " of the stream's negotiation"))));
  } else if (read_error) {
    task->outcome.emplace(rt::unexpected(AuthFailure::other(stream_error("group auth stream read failed", *read_error))));
  } else if (!reader.result()) {
    const FrameError& error = reader.result().error();
    task->outcome.emplace(rt::unexpected(error.kind == FrameError::Kind::Empty
                                             ? AuthFailure::empty_response()
                                             : AuthFailure::other(rt::Error(error.to_string()))));
  } else if (auto token = decode_signed_token(*reader.result()); !token) {
    task->outcome.emplace(rt::unexpected(AuthFailure::other(
        rt::Error("invalid group auth token", rt::Error(std::string(describe(token.error())))))));
  } else {
    task->outcome.emplace(std::move(*token));
  }
  state->context->wake();
}

// Writes the own token as one frame, ends the write side and lets the stream go without waiting for
// anything from the peer.
asio::awaitable<void> GroupAuthHandler::send_token(std::shared_ptr<State> state, std::shared_ptr<SendTask> task,
                                                   std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                                   SignedPeerGroupToken token) {
  rt::Expected<void, AuthFailure> outcome;
  auto frame = token_frame(token);
  if (!frame) {
    outcome = rt::unexpected(std::move(frame.error()));
  } else {
    task->stream = stream.get();
    auto written = co_await stream->write(std::move(*frame));
    task->stream = nullptr;
    if (written) {
      stream->close_write();
    } else {
      outcome = rt::unexpected(AuthFailure::other(stream_error("failed to write frame to transport", written.error())));
    }
  }
  stream.reset();
  if (task->discarded || !state->handler.alive()) co_return;
  task->outcome.emplace(std::move(outcome));
  state->context->wake();
}

}  // namespace p2p::group_auth
