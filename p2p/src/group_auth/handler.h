#pragma once
// The per-connection half of group authentication: sends the own token on one outbound stream and
// judges the token that arrives on the peer's stream. The peer gets one stream for its token and the
// token deadline, counted from the connection's start, to deliver it.
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include <asio/steady_timer.hpp>

#include "netstack/swarm/handler.h"
#include "p2p/src/group_auth/config.h"
#include "p2p/src/group_auth/outcome.h"
#include "p2p/src/group_auth/protocol.h"
#include "runtime/task_set.h"
#include "runtime/task_set_watch.h"

namespace p2p::group_auth {

// Created by the module on the node thread, then used only on the worker thread ("swarm-rt"). Its
// stream tasks run there too, each in a task set that belongs to the state it serves.
class GroupAuthHandler final : public netstack::swarm::ConnectionHandler<netstack::swarm::NoEvent, AuthOutcome> {
 public:
  GroupAuthHandler(const GroupAuthConfig& config, netstack::PeerId remote_peer, netstack::ConnectionId connection);

  void start(const netstack::swarm::HandlerContext& context) override;
  // The protocol, until the peer's one stream for its token has been taken.
  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) override;
  void on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t info) override;
  void on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t info) override;
  void on_behaviour_event(netstack::swarm::NoEvent) override {}
  std::optional<netstack::swarm::HandlerAction<AuthOutcome>> poll() override;

 private:
  using ReceiveOutcome = rt::Expected<SignedPeerGroupToken, AuthFailure>;
  using SendOutcome = rt::Expected<void, AuthFailure>;

  // One stream task under its time limit; destroying it cancels the task, which lets its stream go.
  template <class Outcome>
  struct StreamTask {
    StreamTask(const netstack::swarm::HandlerContext& context, rt::Duration limit)
        : task(context.executor, 1, limit), watch(context.executor, context.wake) {}
    rt::TaskSet<Outcome> task;
    rt::TaskSetWatch watch;  // after `task`: gone first, so a cancelled task wakes nobody
  };

  // The peer's side: one stream is read; once it is taken, or the deadline has passed, further streams
  // are refused.
  struct AwaitingStream {};
  using Receiving = StreamTask<ReceiveOutcome>;
  struct Finished {};
  using Inbound = std::variant<AwaitingStream, Receiving, Finished>;

  // The own side. Until a stream is obtained, each state carries the pause that follows the next
  // failed request; it doubles with every failure.
  struct NeedsStream {
    rt::Duration next_pause;
  };
  struct Requested {
    rt::Duration next_pause;
  };
  struct Paused {
    asio::steady_timer until;  // asks again once it expires
    rt::Duration next_pause;
  };
  using Sending = StreamTask<SendOutcome>;
  struct Done {};
  using Outbound = std::variant<NeedsStream, Requested, Paused, Sending, Done>;

  static asio::awaitable<ReceiveOutcome> receive_token(std::unique_ptr<netstack::swarm::NegotiatedStream> stream);
  static asio::awaitable<SendOutcome> send_token(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                                 SignedPeerGroupToken token);
  std::optional<netstack::swarm::HandlerAction<AuthOutcome>> step();
  std::optional<AuthOutcome> judge_received();
  std::optional<AuthOutcome> check_deadline();
  std::optional<netstack::swarm::HandlerAction<AuthOutcome>> step_outbound();
  void pause_before_retry(rt::Duration pause);

  std::string group_id_;
  SignedPeerGroupToken own_token_;
  netstack::Ed25519PublicKey group_public_key_;
  GroupAuthTimings timings_;
  netstack::PeerId remote_peer_;
  netstack::ConnectionId connection_;
  std::optional<netstack::swarm::HandlerContext> context_;
  std::optional<asio::steady_timer> token_deadline_;  // from start(): the peer's token must be judged by then
  std::deque<AuthFailure> pending_failures_;
  Inbound inbound_;
  Outbound outbound_;
};

}  // namespace p2p::group_auth
