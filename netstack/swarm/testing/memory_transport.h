#pragma once
// An in-memory transport for tests: real connections of MemoryStream pairs between transports that
// share one MemoryNetwork, addressed as "/ip4/127.0.0.1/udp/<port>/quic-v1".
#include <map>
#include <memory>
#include <set>

#include <asio/any_io_executor.hpp>

#include "netstack/core/connection.h"
#include "runtime/liveness.h"
#include "runtime/wake_event.h"

namespace netstack::testing {

class MemoryTransport;

// The set of listening transports. All users run on one executor's thread.
class MemoryNetwork {
 public:
  explicit MemoryNetwork(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  friend class MemoryTransport;
  asio::any_io_executor executor_;
  std::map<uint16_t, MemoryTransport*> listeners_;
  uint16_t next_port_ = 40000;
  uint64_t next_connection_ = 1;
};

// Runs on the network's executor thread only.
class MemoryTransport final : public Transport {
 public:
  MemoryTransport(MemoryNetwork& network, PeerId local_peer);
  ~MemoryTransport() override;

  void set_listener_events(std::function<void(ListenerEvent)> sink) override { sink_ = std::move(sink); }
  rt::Expected<ListenerId, ListenError> listen(const Multiaddr& address) override;
  void remove_listener(ListenerId listener) override;
  asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> dial(
      const Multiaddr& address, std::optional<PeerId> expected_peer) override;

  const PeerId& local_peer() const { return local_peer_; }
  // While set, handshakes with this transport's listeners wait (for set-up timeouts); clearing it
  // lets the waiting ones go on.
  void stall_handshakes(bool stall);

 private:
  void emit(ListenerEvent event);

  MemoryNetwork& network_;
  PeerId local_peer_;
  std::function<void(ListenerEvent)> sink_;
  std::map<ListenerId, uint16_t> listeners_;
  ListenerId next_listener_ = 1;
  uint64_t next_upgrade_ = 1;
  bool stall_handshakes_ = false;
  std::shared_ptr<rt::WakeEvent> handshakes_released_;  // shared with the handshakes waiting on it
  rt::Liveness liveness_;
};

}  // namespace netstack::testing
