#include "p2p/src/group_auth/handler.h"

#include <algorithm>
#include <chrono>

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

// What a collected stream task gave: its own outcome, or the failure that took its place when its time
// limit passed first (`limit_passed` says what was missing) or it failed outside its own checks.
template <class Outcome>
Outcome settled(rt::Expected<Outcome, rt::TaskError> finished, const std::string& limit_passed) {
  if (finished) return std::move(*finished);
  if (finished.error().kind == rt::TaskErrorKind::TimedOut) {
    return rt::unexpected(AuthFailure::other(rt::Error(limit_passed)));
  }
  return rt::unexpected(AuthFailure::other(rt::Error("stream task failed", rt::Error(rt::describe(finished.error())))));
}

// "... within 10s of the stream's negotiation"
std::string within_limit(std::string_view what, rt::Duration limit) {
  return std::string(what) + " within " + rt::log::render(limit) + " of the stream's negotiation";
}
}  // namespace

GroupAuthHandler::GroupAuthHandler(const GroupAuthConfig& config, netstack::PeerId remote_peer,
                                   netstack::ConnectionId connection)
    : group_id_(config.group_id),
      own_token_(config.own_token),
      group_public_key_(config.group_keypair.public_key()),
      timings_(config.timings),
      remote_peer_(std::move(remote_peer)),
      connection_(connection),
      outbound_(NeedsStream{timings_.first_retry_pause}) {}

void GroupAuthHandler::start(const netstack::swarm::HandlerContext& context) {
  context_ = context;
  token_deadline_.emplace(context.executor, timings_.token_timeout);
  token_deadline_->async_wait([wake = context.wake](std::error_code error) {
    if (!error) wake();
  });
}

std::vector<std::string> GroupAuthHandler::inbound_protocols() const {
  if (!std::holds_alternative<AwaitingStream>(inbound_)) return {};
  return {std::string(PROTOCOL_ID)};
}

void GroupAuthHandler::on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) {
  P2P_DEBUG(TARGET, "ConnectionEvent negotiated inbound", field("cid", connection_));
  if (!std::holds_alternative<AwaitingStream>(inbound_)) {
    // One that was negotiating while the first was taken. Dropping it resets it: a peer gets one
    // stream for its one token.
    P2P_DEBUG(TARGET, "Refusing a further group auth stream", field("cid", connection_));
    return;
  }
  auto& receiving = inbound_.emplace<Receiving>(*context_, timings_.token_timeout);
  (void)receiving.task.try_insert(receive_token(std::move(stream)));
}

void GroupAuthHandler::on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t) {
  P2P_DEBUG(TARGET, "ConnectionEvent negotiated outbound", field("cid", connection_));
  auto& sending = outbound_.emplace<Sending>(*context_, timings_.token_timeout);
  (void)sending.task.try_insert(send_token(std::move(stream), own_token_));
}

void GroupAuthHandler::on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t) {
  const std::string text(netstack::swarm::describe(error));
  P2P_DEBUG(TARGET, "Dial upgrade error", field("cid", connection_), field("error", text));
  pending_failures_.push_back(AuthFailure::sending(rt::Error(text)));
  // Only a request can fail; any other state keeps its course.
  if (auto* requested = std::get_if<Requested>(&outbound_)) pause_before_retry(requested->next_pause);
}

// A peer that cannot serve the protocol is asked again only after a pause that doubles with every
// failure, so it is not flooded with streams and its connection can still go idle.
void GroupAuthHandler::pause_before_retry(rt::Duration pause) {
  asio::steady_timer until(context_->executor, pause);
  until.async_wait([wake = context_->wake](std::error_code error) {
    if (!error) wake();
  });
  outbound_ = Paused{std::move(until), std::min(pause * 2, timings_.max_retry_pause)};
}

std::optional<AuthOutcome> GroupAuthHandler::judge_received() {
  auto* receiving = std::get_if<Receiving>(&inbound_);
  if (!receiving) return std::nullopt;
  auto finished = receiving->task.try_next();
  if (!finished) return std::nullopt;
  ReceiveOutcome received =
      settled(std::move(*finished), within_limit("no group auth token", receiving->task.time_limit()));
  inbound_ = Finished{};
  if (!received) {
    const AuthFailure& failure = received.error();
    P2P_DEBUG(TARGET, "Inbound group auth error: " + failure.to_string(), field("cid", connection_));
    return rt::unexpected(failure);
  }
  P2P_DEBUG(TARGET, "Inbound group auth msg ready", field("cid", connection_));
  auto verified = verify_signed_token(group_id_, group_public_key_, remote_peer_, *received);
  if (!verified) {
    P2P_ERROR(TARGET, "Group auth token rejected: " + std::string(describe(verified.error())));
    return AuthResult::RejectedAuth;
  }
  return AuthResult::ValidAuth;
}

// A peer that opens no stream, or reads ours and stays silent, is reported once the deadline passes;
// its module then closes the connection.
std::optional<AuthOutcome> GroupAuthHandler::check_deadline() {
  if (std::holds_alternative<Finished>(inbound_) || !token_deadline_) return std::nullopt;
  if (std::chrono::steady_clock::now() < token_deadline_->expiry()) return std::nullopt;
  inbound_ = Finished{};
  auto failure = AuthFailure::other(rt::Error("no group auth token within " + rt::log::render(timings_.token_timeout) +
                                              " of the connection's start"));
  P2P_DEBUG(TARGET, "Inbound group auth error: " + failure.to_string(), field("cid", connection_));
  return rt::unexpected(std::move(failure));
}

std::optional<netstack::swarm::HandlerAction<AuthOutcome>> GroupAuthHandler::poll() {
  auto action = step();
  if (auto* receiving = std::get_if<Receiving>(&inbound_)) receiving->watch.arm(receiving->task);
  if (auto* sending = std::get_if<Sending>(&outbound_)) sending->watch.arm(sending->task);
  return action;
}

std::optional<netstack::swarm::HandlerAction<AuthOutcome>> GroupAuthHandler::step() {
  using Action = netstack::swarm::HandlerAction<AuthOutcome>;
  using Output = netstack::swarm::ToBehaviour<AuthOutcome>;
  // The deadline first: a stream task whose own limit passed at the same moment is reported as the
  // connection's missed deadline.
  if (auto expired = check_deadline()) return Action(Output{std::move(*expired)});
  if (auto judged = judge_received()) return Action(Output{std::move(*judged)});
  for (;;) {
    if (!pending_failures_.empty()) {
      AuthFailure failure = std::move(pending_failures_.front());
      pending_failures_.pop_front();
      P2P_DEBUG(TARGET, "Group auth failure: " + failure.to_string(), field("cid", connection_));
      return Action(Output{rt::unexpected(std::move(failure))});
    }
    if (auto* sending = std::get_if<Sending>(&outbound_)) {
      auto finished = sending->task.try_next();
      if (!finished) return std::nullopt;
      SendOutcome sent =
          settled(std::move(*finished), within_limit("group auth token not sent", sending->task.time_limit()));
      outbound_ = Done{};
      if (sent) {
        P2P_DEBUG(TARGET, "Outbound group auth send success", field("cid", connection_));
        return std::nullopt;
      }
      AuthFailure failure = std::move(sent.error());
      failure.own_side = true;
      P2P_DEBUG(TARGET, "Outbound group auth error: " + failure.to_string(), field("cid", connection_));
      pending_failures_.push_back(std::move(failure));
      continue;
    }
    if (std::holds_alternative<Done>(outbound_)) {
      P2P_TRACE(TARGET, "Outbound group auth send done", field("cid", connection_));
      return std::nullopt;
    }
    if (auto* paused = std::get_if<Paused>(&outbound_)) {
      if (std::chrono::steady_clock::now() < paused->until.expiry()) return std::nullopt;
      outbound_ = NeedsStream{paused->next_pause};
      continue;
    }
    if (std::holds_alternative<Requested>(outbound_)) return std::nullopt;
    const rt::Duration next_pause = std::get<NeedsStream>(outbound_).next_pause;
    P2P_DEBUG(TARGET, "Outbound open stream for negotiation", field("cid", connection_));
    outbound_ = Requested{next_pause};
    return Action(netstack::swarm::OutboundRequest{std::string(PROTOCOL_ID), timings_.negotiation_timeout, 0});
  }
}

// Reads the one frame of the peer's stream and decodes the token in it. The task's time limit, counted
// from the stream's negotiation, ends a peer that sends nothing (it cannot hold its connection open).
asio::awaitable<GroupAuthHandler::ReceiveOutcome> GroupAuthHandler::receive_token(
    std::unique_ptr<netstack::swarm::NegotiatedStream> stream) {
  FrameReader reader;
  while (!reader.done()) {
    auto chunk = co_await stream->read_some();
    if (!chunk) co_return rt::unexpected(AuthFailure::other(stream_error("group auth stream read failed", chunk.error())));
    if (chunk->empty()) {
      reader.finish();
      break;
    }
    reader.feed(chunk->span());
  }
  stream.reset();
  if (!reader.result()) {
    const FrameError& error = reader.result().error();
    co_return rt::unexpected(error.kind == FrameError::Kind::Empty ? AuthFailure::empty_response()
                                                                   : AuthFailure::other(rt::Error(error.to_string())));
  }
  auto token = decode_signed_token(*reader.result());
  if (!token) {
    co_return rt::unexpected(
        AuthFailure::other(rt::Error("invalid group auth token", rt::Error(std::string(describe(token.error()))))));
  }
  co_return std::move(*token);
}

// Writes the own token as one frame, ends the write side and lets the stream go without waiting for
// anything from the peer.
asio::awaitable<GroupAuthHandler::SendOutcome> GroupAuthHandler::send_token(
    std::unique_ptr<netstack::swarm::NegotiatedStream> stream, SignedPeerGroupToken token) {
  auto frame = token_frame(token);
  if (!frame) co_return rt::unexpected(std::move(frame.error()));
  auto written = co_await stream->write(std::move(*frame));
  if (!written) {
    co_return rt::unexpected(AuthFailure::other(stream_error("failed to write frame to transport", written.error())));
  }
  stream->close_write();
  co_return SendOutcome{};
}

}  // namespace p2p::group_auth
