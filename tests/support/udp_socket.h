#pragma once
// A plain UDP socket for hand-made datagrams: hostile peers on loopback, raw mDNS queries inside a
// test's network namespace.
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/expected.h"

namespace test_support {

// Owns its socket; it lives in the network namespace of the thread that made it. One thread.
class UdpSocket {
 public:
  // Bound to 127.0.0.1 on a free port.
  UdpSocket();
  // Bound to 0.0.0.0:`port` (shared with other sockets, SO_REUSEADDR) and a member of the IPv4
  // multicast `group`.
  static rt::Expected<UdpSocket, std::string> multicast_member(std::array<uint8_t, 4> group, uint16_t port);
  // Bound to `address`:`port` (shared with other sockets, SO_REUSEADDR): what it sends carries that
  // source address, as a host holding it would send.
  static rt::Expected<UdpSocket, std::string> bound_to(std::array<uint8_t, 4> address, uint16_t port);
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&&) = delete;

  // The local port; 0 when the socket could not be made.
  uint16_t port() const;

  // Sends one datagram to 127.0.0.1:`port`; false when the kernel refused it.
  bool send_to(uint16_t port, std::span<const uint8_t> datagram) const;
  bool send_to(const sockaddr_in& target, std::span<const uint8_t> datagram) const;

  struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
  };
  // The next datagram, or nothing once `deadline` passed in silence.
  std::optional<Datagram> receive_from(std::chrono::steady_clock::time_point deadline) const;
  // The next datagram's bytes, or nothing after `wait` in silence.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace test_support
