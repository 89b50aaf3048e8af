/*
 * Runs echo exchanges over swarm connections and turns their outcomes into events. Requests reach
 * the per-connection ProbeHandler, whose poll() asks for an outbound stream; exchange() then uses
 * that stream, and its result goes back through poll() and on_connection_handler_event() as a
 * ProbeEvent. The handler and its exchange tasks share one State on the worker, while the
 * behaviour's log and action queue belong to the node thread. start() must come before any stream,
 * because the stream callbacks use the context it stores.
 */
#include "netstack/swarm/testing/probe.h"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "netstack/core/stream.h"

namespace netstack::testing {

// Worker thread only. Stream tasks share `State`, so they outlive the handler safely.
class ProbeHandler final : public swarm::ConnectionHandler<ProbeRequest, ProbeResult> {
 public:
  explicit ProbeHandler(std::string protocol) : state_(std::make_shared<State>()) { state_->protocol = std::move(protocol); }
  // A running exchange can keep State longer than the handler lives; the flag tells it to stop
  // before it uses the context.
  ~ProbeHandler() override { state_->alive = false; }

  void start(const swarm::HandlerContext& context) override { state_->context = context; }
  std::vector<std::string> inbound_protocols() const override { return {state_->protocol}; }

  void on_inbound_stream(std::unique_ptr<swarm::NegotiatedStream> stream) override {
    asio::co_spawn(state_->context->executor, echo_stream(std::move(stream)), asio::detached);
  }

  void on_outbound_stream(std::unique_ptr<swarm::NegotiatedStream> stream, uint64_t info) override {
    // `info` must be a key that poll() stored. Extracting it moves the request out, so a key
    // serves one callback.
    auto request = state_->requested.extract(info);
    asio::co_spawn(state_->context->executor, exchange(state_, std::move(stream), request.mapped()), asio::detached);
  }

  void on_outbound_failure(swarm::StreamUpgradeError error, uint64_t info) override {
    state_->requested.erase(info);
    state_->results.push_back({"failed:" + std::string(swarm::describe(error))});
  }

  void on_behaviour_event(ProbeRequest request) override {
    if (request.release) {
      // A release request only drops the held streams; its other fields are ignored.
      state_->held.clear();
      return;
    }
    state_->pending.push_back(std::move(request));
  }

  std::optional<swarm::HandlerAction<ProbeResult>> poll() override {
    // Results go out before new requests, one action per call, so draining both queues takes
    // repeated polls until nullopt.
    if (!state_->results.empty()) {
      auto result = std::move(state_->results.front());
      state_->results.pop_front();
      return swarm::ToBehaviour<ProbeResult>{std::move(result)};
    }
    if (!state_->pending.empty()) {
      auto request = std::move(state_->pending.front());
      state_->pending.pop_front();
      const uint64_t info = state_->next_info++;
      // Copies the protocol before the next line moves the request away.
      swarm::OutboundRequest outbound{request.protocol, request.negotiation_timeout, info};
      state_->requested.emplace(info, std::move(request));
      return outbound;
    }
    return std::nullopt;
  }

 private:
  struct State {
    std::string protocol;
    std::optional<swarm::HandlerContext> context;
    std::deque<ProbeRequest> pending;
    std::map<uint64_t, ProbeRequest> requested;
    std::deque<ProbeResult> results;
    std::vector<std::unique_ptr<swarm::NegotiatedStream>> held;
    uint64_t next_info = 0;
    bool alive = true;
  };

  static asio::awaitable<void> exchange(std::shared_ptr<State> state, std::unique_ptr<swarm::NegotiatedStream> stream,
                                        ProbeRequest request) {
    std::string text = "failed:write";
    if (co_await stream->write(rt::Bytes::copy_from(std::string_view(request.payload)))) {
      std::string echoed;
      // Chunks may split the payload: for "hello", reads of "he" and "llo" give "echo:hello",
      // while an end after "he" gives "failed:short echo". An empty payload skips the loop and
      // gives "echo:".
      while (echoed.size() < request.payload.size()) {
        auto chunk = co_await stream->read_some();
        if (!chunk || chunk->empty()) break;
        echoed.append(chunk->begin(), chunk->end());
      }
      text = echoed == request.payload ? "echo:" + echoed : "failed:short echo";
    }
    // The waits above may outlast the handler; returning here drops both stream and result.
    if (!state->alive) co_return;
    if (request.hold) {
      state->held.push_back(std::move(stream));
    } else {
      stream->close_write();
    }
    // Queued before the wake, so the poll() that follows finds the result.
    state->results.push_back({std::move(text)});
    state->context->wake();
  }

  std::shared_ptr<State> state_;
};

rt::Expected<std::unique_ptr<ProbeBehaviour::Handler>, swarm::ConnectionDenied>
ProbeBehaviour::handle_established_connection(const swarm::ConnectionInfo& info) {
  (void)info;
  // Logged before the refusal, so a denied connection leaves its line too: tag "a" gives
  // "a:handler".
  log_->push_back(tag_ + ":handler");
  if (deny_) return rt::unexpected(swarm::ConnectionDenied{tag_ + " refuses"});
  return std::unique_ptr<Handler>(std::make_unique<ProbeHandler>(protocol_));
}

void ProbeBehaviour::on_swarm_event(const swarm::FromSwarm& event) { log_->push_back(tag_ + ":" + kind_name(event)); }

void ProbeBehaviour::on_connection_handler_event(const PeerId& peer, ConnectionId connection, ProbeResult result) {
  actions_.push_back(swarm::GenerateEvent<ProbeEvent>{ProbeEvent{tag_, peer, connection, std::move(result.text)}});
}

std::optional<swarm::BehaviourAction<ProbeEvent, ProbeRequest>> ProbeBehaviour::poll() {
  if (actions_.empty()) return std::nullopt;
  auto action = std::move(actions_.front());
  actions_.pop_front();
  return action;
}

std::string kind_name(const swarm::FromSwarm& event) {
  // Indexed by the variant's position, so the names must stay in the order of FromSwarm's
  // alternatives.
  static const char* const names[] = {"ConnectionEstablished", "ConnectionClosed", "IncomingConnection",
                                      "IncomingConnectionError", "OutgoingConnectionError", "NewListenAddr",
                                      "ExpiredListenAddr", "ListenerClosed", "Dialing"};
  return names[event.index()];
}

}  // namespace netstack::testing
