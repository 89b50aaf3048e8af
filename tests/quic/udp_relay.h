#pragma once
// A user-space UDP relay between one client and one server on loopback that drops, duplicates and
// reorders datagrams with fixed probabilities (the kernel here has no netem).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace netstack::quic::testing {

struct RelayFaults {
  double drop = 0.0;       // probability a datagram is lost
  double duplicate = 0.0;  // probability it is sent twice
  double reorder = 0.0;    // probability it is held back and sent after the next one
  uint64_t seed = 1;
};

// Runs its own thread; construct and destroy from one thread.
class UdpRelay {
 public:
  // Relays between whoever sends to port() and the server at 127.0.0.1:`server_port`.
  UdpRelay(uint16_t server_port, RelayFaults faults);
  ~UdpRelay();

  uint16_t port() const { return port_; }
  // While cut, every datagram in either direction is lost (and counted as dropped): a dead line, or a
  // peer whose last words never arrive.
  void set_cut(bool cut) { cut_ = cut; }
  uint64_t dropped() const { return dropped_; }
  // Waits (up to `deadline`) until the cut line has dropped a datagram on its way to the client: the
  // server's last words are gone. False when none came.
  bool wait_for_drop_toward_client(std::chrono::milliseconds deadline) const;
  uint64_t duplicated() const { return duplicated_; }
  uint64_t reordered() const { return reordered_; }
  uint64_t forwarded() const { return forwarded_; }
  // Short-header datagrams that arrived with the QUIC fixed bit cleared (RFC 9287), per direction.
  uint64_t greased_to_server() const { return greased_[0]; }
  uint64_t greased_to_client() const { return greased_[1]; }

 private:
  void run();

  int client_side_ = -1;  // the socket clients send to
  int server_side_ = -1;  // connected to the server
  uint16_t port_ = 0;
  RelayFaults faults_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> dropped_{0}, duplicated_{0}, reordered_{0}, forwarded_{0};
  std::atomic<uint64_t> greased_[2] = {0, 0};
  std::atomic<uint64_t> dropped_toward_client_{0};
  std::thread thread_;
};

}  // namespace netstack::quic::testing
