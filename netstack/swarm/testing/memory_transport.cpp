/*
 * Carries connections between transports in one process: a dial finds the listening transport by
 * port in the shared MemoryNetwork and builds two connection ends over one ConnectionState. In
 * that state each end uses its side number as index for its own half and 1 - side for the peer's.
 * News for the listening side is posted to its sink, so it arrives after the call that caused it.
 * Nothing is locked, so all of it must run on the network's single-threaded executor.
 */
#include "netstack/swarm/testing/memory_transport.h"

#include <deque>
#include <vector>

#include <asio/post.hpp>

#include "netstack/core/testing/memory_stream.h"
#include "runtime/wake_event.h"

namespace netstack::testing {
namespace {

// Both ends of one connection.
struct ConnectionState {
  explicit ConnectionState(asio::any_io_executor executor)
      : executor(executor), incoming_ready{rt::WakeEvent(executor), rt::WakeEvent(executor)}, closed_event(executor) {}
  asio::any_io_executor executor;
  // Indexed by the side that will accept: streams the other side has opened and this one has not
  // yet taken.
  std::deque<std::unique_ptr<Stream>> incoming[2];
  rt::WakeEvent incoming_ready[2];
  rt::WakeEvent closed_event;
  // Empty while the connection is open. Both entries are set together, so the two ends agree on
  // whether it is closed.
  std::optional<CloseCause> cause[2];
  // Weak, so that the list does not keep finished streams alive; close() needs only those still in
  // use.
  std::vector<std::weak_ptr<PipeState>> pipes;
  StreamId next_stream = 0;
};

class MemoryConnection final : public Connection {
 public:
  MemoryConnection(std::shared_ptr<ConnectionState> state, int side, ConnectionId id, PeerId remote,
                   ConnectedPoint endpoint)
      : state_(std::move(state)), side_(side), id_(id), remote_(std::move(remote)), endpoint_(std::move(endpoint)) {}
  // Dropping either end closes the connection for both.
  ~MemoryConnection() override { close(0); }

  ConnectionId id() const override { return id_; }
  const PeerId& remote_peer() const override { return remote_; }
  const ConnectedPoint& endpoint() const override { return endpoint_; }

  asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> open_stream() override {
    if (is_closed()) co_return rt::unexpected(StreamError::ConnectionClosed);
    std::shared_ptr<PipeState> pipe;
    // Ids come from one counter for both sides, so no two streams of a connection share one.
    auto [ours, theirs] = make_stream_pair(state_->executor, 64 * 1024, state_->next_stream++, &pipe);
    state_->pipes.push_back(pipe);
    state_->incoming[1 - side_].push_back(std::move(theirs));
    state_->incoming_ready[1 - side_].notify();
    co_return std::unique_ptr<Stream>(std::move(ours));
  }

  asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> accept_stream() override {
    auto& queue = state_->incoming[side_];
    for (;;) {
      // Checked again after each wake-up and before the queue, since close() wakes the waiter with
      // the queue already emptied.
      if (is_closed()) co_return rt::unexpected(StreamError::ConnectionClosed);
      if (!queue.empty()) {
        auto stream = std::move(queue.front());
        queue.pop_front();
        co_return stream;
      }
      co_await state_->incoming_ready[side_].wait();
    }
  }

  void close(uint64_t code) override {
    // The first close decides: a later one, such as the destructor's, must not replace the cause
    // or code.
    if (is_closed()) return;
    // Set before anything is woken, so a resumed coroutine already finds the connection closed.
    state_->cause[side_] = CloseCause{CloseCause::Kind::LocalClose, code, "closed locally"};
    state_->cause[1 - side_] = CloseCause{CloseCause::Kind::RemoteClose, code, "closed by the peer"};
    for (auto& queue : state_->incoming) queue.clear();
    // Streams already handed out are failed one by one, as their holders know nothing of the
    // connection's state.
    for (auto& weak : state_->pipes)
      if (auto pipe = weak.lock()) MemoryStream::fail_connection(*pipe);
    for (auto& event : state_->incoming_ready) event.notify();
    state_->closed_event.notify();
  }

  asio::awaitable<CloseCause> closed() override {
    while (!is_closed()) co_await state_->closed_event.wait();
    // Several coroutines may wait; pass the wake-up on.
    state_->closed_event.notify();
    co_return *state_->cause[side_];
  }

  bool is_closed() const override { return state_->cause[side_].has_value(); }

 private:
  std::shared_ptr<ConnectionState> state_;
  int side_;
  ConnectionId id_;
  PeerId remote_;
  ConnectedPoint endpoint_;
};

Multiaddr loopback(uint16_t port) { return Multiaddr({Ip4{{127, 0, 0, 1}}, Udp{port}, QuicV1{}}); }

// Port of the first UDP component. Without one, listen() reports an unsupported address and dial()
// a refusal.
std::optional<uint16_t> udp_port(const Multiaddr& address) {
  for (const auto& component : address.components())
    if (auto* udp = std::get_if<Udp>(&component)) return udp->port;
  return std::nullopt;
}

}  // namespace

MemoryTransport::MemoryTransport(MemoryNetwork& network, PeerId local_peer)
    : network_(network),
      local_peer_(std::move(local_peer)),
      handshakes_released_(std::make_shared<rt::WakeEvent>(network.executor())) {}

MemoryTransport::~MemoryTransport() {
  // The network keeps plain pointers to listening transports, so a port left behind would send the
  // next dial to a destroyed object.
  for (auto& [id, port] : listeners_) network_.listeners_.erase(port);
}

// Holds up dials that arrive at this transport, not those it makes itself.
void MemoryTransport::stall_handshakes(bool stall) {
  stall_handshakes_ = stall;
  if (!stall) handshakes_released_->notify();
}

void MemoryTransport::emit(ListenerEvent event) {
  // Posted, so a listener's owner has its id from listen() before the first event about it. The
  // token covers a transport destroyed before the post runs.
  asio::post(network_.executor_, [this, alive = liveness_.token(), event = std::move(event)]() mutable {
    if (alive.alive() && sink_) sink_(std::move(event));
  });
}

rt::Expected<ListenerId, ListenError> MemoryTransport::listen(const Multiaddr& address) {
  auto port = udp_port(address);
  if (!port) return rt::unexpected(ListenError{ListenError::Kind::UnsupportedAddress, std::nullopt});
  // Port 0 asks for any port. The same counter supplies the diallers' local ports.
  if (*port == 0) port = network_.next_port_++;
  if (network_.listeners_.contains(*port)) return rt::unexpected(ListenError{ListenError::Kind::AddressInUse, std::nullopt});
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, *port);
  network_.listeners_.emplace(*port, this);
  emit(NewListenAddress{id, loopback(*port)});
  return id;
}

void MemoryTransport::remove_listener(ListenerId listener) {
  auto it = listeners_.find(listener);
  if (it == listeners_.end()) return;
  network_.listeners_.erase(it->second);
  emit(ListenAddressExpired{listener, loopback(it->second)});
  emit(ListenerClosed{listener, std::nullopt});
  // Erased last, as the events above still read the port through the iterator.
  listeners_.erase(it);
}

asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> MemoryTransport::dial(
    const Multiaddr& address, std::optional<PeerId> expected_peer) {
  auto port = udp_port(address);
  auto target = port ? network_.listeners_.find(*port) : network_.listeners_.end();
  if (target == network_.listeners_.end()) {
    co_return rt::unexpected(DialFailure{address, DialFailure::Kind::Refused, std::nullopt});
  }
  MemoryTransport& remote = *target->second;
  ListenerId listener = 0;
  for (auto& [id, bound] : remote.listeners_)
    if (bound == *port) listener = id;
  // Ties the incoming handshake to the later event that reports it failed or established.
  const uint64_t upgrade = remote.next_upgrade_++;
  const Multiaddr local_address = loopback(network_.next_port_++);
  // Sent before the stall, so the listening side knows of the handshake and can time it out.
  remote.emit(netstack::IncomingConnection{listener, upgrade, loopback(*port), local_address});
  {
    // A transport that goes while its handshakes stall never releases them.
    auto released = remote.handshakes_released_;
    // Held by the coroutine itself, as the remote may be destroyed while it waits. The token is
    // tested first, so a dead remote's flag is never read.
    const rt::LivenessToken remote_alive = remote.liveness_.token();
    while (!remote_alive.alive() || remote.stall_handshakes_) co_await released->wait();
  }
  // An id given by the caller wins over the one in the address; with neither, whoever answers is
  // accepted.
  if (!expected_peer) expected_peer = address.peer_id();
  if (expected_peer && *expected_peer != remote.local_peer_) {
    remote.emit(IncomingFailed{upgrade, loopback(*port), local_address, "handshake aborted by the dialer"});
    co_return rt::unexpected(DialFailure{address, DialFailure::Kind::PeerIdMismatch,
                                         rt::Error("remote is " + remote.local_peer_.to_base58())});
  }
  auto state = std::make_shared<ConnectionState>(network_.executor_);
  const ConnectionId id = network_.next_connection_++;
  // Both ends carry the same id, and their endpoints mirror each other: the dialler's local
  // address is the listener's remote one.
  auto ours = std::make_shared<MemoryConnection>(state, 0, id, remote.local_peer_,
                                                 ConnectedPoint{Role::Dialer, local_address, address.without_peer_id()});
  auto theirs = std::make_shared<MemoryConnection>(state, 1, id, local_peer_,
                                                   ConnectedPoint{Role::Listener, loopback(*port), local_address});
  // The event owns the listener's end. If it is dropped undelivered, that end's destructor closes
  // the connection and the dialler sees a remote close.
  remote.emit(IncomingEstablished{upgrade, std::move(theirs)});
  co_return std::shared_ptr<Connection>(std::move(ours));
}

}  // namespace netstack::testing
