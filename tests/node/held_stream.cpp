#include "tests/node/held_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>


namespace p2p::testing {

void HeldStreamHandler::on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t) {
  // The stream held before is abandoned the way a sender's time limit abandons one: reset, also while
  // its write still waits for credit.
  if (held_) held_->reset();
  held_ = std::move(stream);
  if (!writing_) return;
  // The stream stays in held_ after the write: it is never ended, only dropped with the connection.
  asio::co_spawn(executor_, [stream = held_, bytes = writing_->bytes]() -> asio::awaitable<void> {
    (void)co_await stream->write(bytes);
  }, asio::detached);
}

std::optional<netstack::swarm::HandlerAction<netstack::swarm::NoEvent>> HeldStreamHandler::poll() {
  if (!pending_) return std::nullopt;
  writing_ = std::move(pending_);
  // A moved-from optional still counts as filled, so without this reset the next poll would
  // request another stream.
  pending_.reset();
  return netstack::swarm::OutboundRequest{writing_->protocol};
}

rt::Expected<std::unique_ptr<HeldStreamBehaviour::Handler>, netstack::swarm::ConnectionDenied>
HeldStreamBehaviour::handle_established_connection(const netstack::swarm::ConnectionInfo& info) {
  connections_.emplace_back(info.peer, info.connection);
  return std::unique_ptr<Handler>(std::make_unique<HeldStreamHandler>());
}

std::optional<netstack::swarm::BehaviourAction<netstack::swarm::NoEvent, HoldStream>> HeldStreamBehaviour::poll() {
  if (requests_.empty()) return std::nullopt;
  auto request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

// Reaches the connections recorded so far; later ones get nothing from this call. The waker runs
// after queueing, so a poll it triggers finds the requests.
void HeldStreamBehaviour::hold(const HoldStream& request) {
  for (const auto& [peer, connection] : connections_)
    requests_.push_back(netstack::swarm::NotifyHandler<HoldStream>{peer, connection, request});
  if (wake_) wake_();
}

}  // namespace p2p::testing
