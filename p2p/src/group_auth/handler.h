#pragma once
// The per-connection half of group authentication: sends the own token on one outbound stream and
// judges the token that arrives on the peer's stream.
#include <deque>
#include <memory>
#include <optional>

#include <asio/steady_timer.hpp>

#include "netstack/swarm/handler.h"
#include "p2p/src/group_auth/config.h"
#include "p2p/src/group_auth/outcome.h"
#include "p2p/src/group_auth/protocol.h"
#include "runtime/liveness.h"

namespace p2p::group_auth {

// Created by the module on the node thread, then used only on the worker thread ("swarm-rt"). Its
// stream tasks share `State`, so they end quietly once the handler is gone.
class GroupAuthHandler final : public netstack::swarm::ConnectionHandler<netstack::swarm::NoEvent, AuthOutcome> {
 public:
  GroupAuthHandler(const GroupAuthConfig& config, netstack::PeerId remote_peer, netstack::ConnectionId connection);
  ~GroupAuthHandler() override;

  void start(const netstack::swarm::HandlerContext& context) override;
  std::vector<std::string> inbound_protocols() const override { return {std::string(PROTOCOL_ID)}; }
  void on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) override;
  void on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t info) override;
  void on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t info) override;
  void on_behaviour_event(netstack::swarm::NoEvent) override {}
  std::optional<netstack::swarm::HandlerAction<AuthOutcome>> poll() override;

 private:
  // Paused: a stream request failed; the next one waits for the retry timer.
  enum class OutboundState { NeedsStream, Paused, Requested, Sending, Done };

  // One running stream task; `stream` is set while it may be cancelled by resetting the stream.
  template <class Outcome>
  struct Task {
    netstack::Stream* stream = nullptr;
    bool discarded = false;
    bool expired = false;  // the time limit reset the stream
    std::optional<Outcome> outcome;
    void discard();
  };
  using ReceiveTask = Task<rt::Expected<SignedPeerGroupToken, AuthFailure>>;
  using SendTask = Task<rt::Expected<void, AuthFailure>>;

  struct State {
    std::optional<netstack::swarm::HandlerContext> context;
    std::optional<asio::steady_timer> retry_timer;
    Duration next_pause{};
    OutboundState outbound = OutboundState::NeedsStream;
    std::shared_ptr<ReceiveTask> receive;  // the receive slot
    std::shared_ptr<SendTask> send;
    std::deque<AuthFailure> pending_failures;
    rt::LivenessToken handler;  // alive while the handler is
  };

  static asio::awaitable<void> receive_token(std::shared_ptr<State> state, std::shared_ptr<ReceiveTask> task,
                                             std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                             Duration limit);
  static asio::awaitable<void> send_token(std::shared_ptr<State> state, std::shared_ptr<SendTask> task,
                                          std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                          SignedPeerGroupToken token);
  std::optional<AuthOutcome> judge_received();
  void pause_before_retry();

  std::string group_id_;
  SignedPeerGroupToken own_token_;
  netstack::Ed25519PublicKey group_public_key_;
  GroupAuthTimings timings_;
  netstack::PeerId remote_peer_;
  netstack::ConnectionId connection_;
  std::shared_ptr<State> state_;
  rt::Liveness liveness_;
};

}  // namespace p2p::group_auth
