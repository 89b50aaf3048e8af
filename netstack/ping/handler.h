#pragma once
// The per-connection half of ping: pings the peer on one reused outbound stream every interval and
// answers the peer's pings on one inbound stream at a time. Its streams never keep the connection alive.
#include <deque>
#include <memory>
#include <optional>

#include <asio/steady_timer.hpp>

#include "netstack/ping/protocol.h"
#include "netstack/swarm/handler.h"
#include "runtime/liveness.h"

namespace netstack::ping {

struct Config {
  Duration interval = std::chrono::seconds(15);  // between the end of one ping and the next
  Duration timeout = std::chrono::seconds(20);   // for one ping, and for negotiating its stream
  // For one inbound exchange, the wait for the ping included. Peers that keep their stream (rust-libp2p,
  // and we) send the next ping 15 s after an echo, js-libp2p opens a stream per ping: 30 s serves both,
  // and a stream that stalls holds the connection's one inbound slot no longer.
  Duration inbound_timeout = std::chrono::seconds(30);
};

// One ping's outcome: the round-trip time, or the failure.
using PingResult = rt::Expected<Duration, PingError>;

// Worker thread only. Its tasks share `State`, so they end quietly after the handler is gone.
class Handler final : public swarm::ConnectionHandler<swarm::NoEvent, PingResult> {
 public:
  explicit Handler(Config config);
  ~Handler() override;

  void start(const swarm::HandlerContext& context) override;
  std::vector<std::string> inbound_protocols() const override { return {std::string(PROTOCOL)}; }
  void on_inbound_stream(std::unique_ptr<swarm::NegotiatedStream> stream) override;
  void on_outbound_stream(std::unique_ptr<swarm::NegotiatedStream> stream, uint64_t info) override;
  void on_outbound_failure(swarm::StreamUpgradeError error, uint64_t info) override;
  void on_behaviour_event(swarm::NoEvent) override {}
  std::optional<swarm::HandlerAction<PingResult>> poll() override;

 private:
  enum class Outbound { NeedsStream, Requested, Pinging, Waiting, Disabled };
  struct State {
    Config config;
    std::optional<swarm::HandlerContext> context;
    std::optional<asio::steady_timer> timer;
    std::deque<PingResult> results;
    Outbound outbound = Outbound::NeedsStream;
    // A peer needs one ping stream at a time; while one is answered, further ones are reset, so that
    // what a peer makes us hold does not grow with the streams it opens.
    bool answering = false;
    rt::LivenessToken handler;  // alive while the handler is
  };
  static asio::awaitable<void> answer_loop(std::shared_ptr<State> state,
                                          std::unique_ptr<swarm::NegotiatedStream> stream);
  static asio::awaitable<void> ping_loop(std::shared_ptr<State> state, std::unique_ptr<swarm::NegotiatedStream> stream);
  static void retry_after_interval(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  rt::Liveness liveness_;
};

}  // namespace netstack::ping
