#pragma once
// The per-connection half of a protocol module: what the swarm tells a connection handler and what the
// handler may ask of the swarm.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "netstack/core/connection.h"
#include "netstack/swarm/negotiated_stream.h"
#include "runtime/duration.h"

namespace netstack::swarm {

using rt::Duration;
inline constexpr Duration DEFAULT_NEGOTIATION_TIMEOUT = std::chrono::seconds(10);

// Why a requested outbound stream did not become a negotiated stream.
enum class StreamUpgradeError {
  Timeout,       // negotiation did not finish within the request's time limit
  NotSupported,  // the peer answered "na"
  Io,            // the stream could not be opened or failed during negotiation
};
std::string_view describe(StreamUpgradeError error);

// A handler's request for one outbound stream; `info` comes back with the stream or the failure.
struct OutboundRequest {
  std::string protocol;
  Duration negotiation_timeout = DEFAULT_NEGOTIATION_TIMEOUT;
  uint64_t info = 0;
  // The stream comes back as soon as the proposal is written, and the data written next follows it
  // without waiting for the peer's answer (for a protocol the peer is known to serve); the answer is
  // checked by NegotiatedStream::protocol_confirmed or the first read, not by the time limit above.
  bool optimistic = false;
};

// A handler's output, delivered to its own module with the peer and connection.
template <class Out>
struct ToBehaviour {
  Out event;
};

template <class Out>
using HandlerAction = std::variant<OutboundRequest, ToBehaviour<Out>>;

// The event type of modules and handlers that never produce or take one.
struct NoEvent {
  std::string to_string() const { return "NoEvent"; }
  friend bool operator==(NoEvent, NoEvent) = default;
};

// Given to a handler when its connection's task starts on the worker.
struct HandlerContext {
  asio::any_io_executor executor;  // the worker's executor, for the handler's own tasks
  std::function<void()> wake;      // asks for another work step soon; worker thread only; harmless after the end
  PeerId peer;
  ConnectionId connection;
  std::shared_ptr<const CongestionGauge> congestion;  // the connection's (null when it has none)
};

// One per connection and module. Created by the module on the node thread, then used only on the
// worker thread ("swarm-rt") and destroyed there when the connection ends.
template <class In, class Out>
class ConnectionHandler {
 public:
  using InEvent = In;
  using OutEvent = Out;
  virtual ~ConnectionHandler() = default;

  // First call on the worker; the handler keeps what it needs of the context.
  virtual void start(const HandlerContext& context) { (void)context; }
  // The protocols this handler accepts on streams the peer opens.
  virtual std::vector<std::string> inbound_protocols() const = 0;
  virtual void on_inbound_stream(std::unique_ptr<NegotiatedStream> stream) = 0;
  virtual void on_outbound_stream(std::unique_ptr<NegotiatedStream> stream, uint64_t info) = 0;
  virtual void on_outbound_failure(StreamUpgradeError error, uint64_t info) = 0;
  // A message from this handler's module.
  virtual void on_behaviour_event(In event) = 0;
  // One work step: the next action, or nothing. Called after every call above and after wake().
  virtual std::optional<HandlerAction<Out>> poll() = 0;
};

}  // namespace netstack::swarm
