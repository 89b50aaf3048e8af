#pragma once
// What the worker tells the node thread, and the node thread's queue of it. Internal to Swarm.
#include <deque>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "netstack/swarm/behaviour.h"
#include "runtime/wake_event.h"

namespace netstack::swarm::detail {

struct Established {
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
};
struct Closed {
  ConnectionId id;
  CloseCause cause;
};
template <class Out>
struct HandlerOutput {
  ConnectionId id;
  PeerId peer;
  Out event;
};
struct DialFailed {
  ConnectionId id;
  DialError error;
};
template <class Out>
using ToNode = std::variant<Established, Closed, HandlerOutput<Out>, DialFailed, FromSwarm>;

// The node thread's queue of worker messages. Node thread only: created, used and destroyed there
// (the worker posts onto that thread and never holds one, since its timer belongs to the node's
// executor, which may go before the worker's abandoned work does).
template <class Msg>
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : ready(executor) {}
  std::deque<Msg> queue;
  rt::WakeEvent ready;
};

}  // namespace netstack::swarm::detail
