#pragma once
// The udp-relay (tools/relay) inside a test's process: a lossy, duplicating, reordering, slow or cut
// line between a client and a server on loopback, since the kernel here has no netem.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/executor_thread.h"
#include "runtime/expected.h"
#include "tools/relay/relay.h"

namespace test_support {

// Any thread; each call runs on the relay's own thread and waits for it. Destroy from a thread other
// than the relay's.
class RelayThread {
 public:
  // Relays between whoever sends to 127.0.0.1:port() and the server at 127.0.0.1:`server_port`, each
  // client through an upstream socket of its own; `link` limits each direction's rate.
  static rt::Expected<std::unique_ptr<RelayThread>, std::string> start(uint16_t server_port,
                                                                      relay::ImpairmentConfig impairments = {},
                                                                      relay::LinkConfig link = {});
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  uint16_t port() const { return port_; }
  // While cut, every datagram in either direction is lost (and counted as blackholed): a dead line,
  // or a peer whose last words never arrive.
  void set_cut(bool cut);
  // Waits (up to `deadline`) until a datagram on its way to the client was lost, to the cut or the
  // loss setting, and then until no further one has reached the relay for TOWARD_CLIENT_QUIET: the
  // server's last words are gone, however many datagrams they took. False when none was lost.
  bool wait_for_drop_toward_client(std::chrono::milliseconds deadline) const;
  static constexpr auto TOWARD_CLIENT_QUIET = std::chrono::milliseconds(100);
  relay::Counters counters(relay::Direction direction) const;
  // Both directions: lost to the loss setting or the cut.
  uint64_t dropped() const;
  uint64_t duplicated() const;
  uint64_t reordered() const;
  // Short-header datagrams that arrived with the QUIC fixed bit cleared (RFC 9287), per direction.
  uint64_t greased_to_server() const { return counters(relay::Direction::ToServer).greased; }
  uint64_t greased_to_client() const { return counters(relay::Direction::ToClient).greased; }

 private:
  RelayThread() : thread_("udp-relay") {}
  relay::Counters total() const;

  mutable rt::ExecutorThread thread_;
  std::unique_ptr<relay::UdpRelay> relay_;  // made, used and destroyed on thread_
  uint16_t port_ = 0;
};

}  // namespace test_support
