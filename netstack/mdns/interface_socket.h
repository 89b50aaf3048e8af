#pragma once
// The mDNS socket of one interface: 0.0.0.0:5353 shared with other responders on the host, joined to
// 224.0.0.251 on that interface only, sending there with IP TTL 255 and multicast loopback on (so other
// nodes on this host, and this node itself, hear what it sends).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/expected.h"
#include "runtime/liveness.h"

namespace netstack::mdns {

// Runs on its executor only.
class InterfaceSocket {
 public:
  // Called with each datagram that arrived on this interface and its sender.
  using DatagramHandler = std::function<void(std::span<const uint8_t>, const asio::ip::udp::endpoint&)>;

  // Fails with the operating system's error (for instance when port 5353 is held without address reuse).
  static rt::Expected<std::unique_ptr<InterfaceSocket>, std::error_code> open(asio::any_io_executor executor,
                                                                               uint32_t interface_index,
                                                                               DatagramHandler handler);
  ~InterfaceSocket();
  InterfaceSocket(const InterfaceSocket&) = delete;
  InterfaceSocket& operator=(const InterfaceSocket&) = delete;

  // Sends one datagram to 224.0.0.251:5353 on this interface; a failure is logged and dropped (UDP).
  void send_to_group(std::span<const uint8_t> datagram);
  uint32_t interface_index() const { return interface_index_; }

 private:
  InterfaceSocket(asio::any_io_executor executor, uint32_t interface_index, DatagramHandler handler);
  void arm();
  void drain();

  asio::ip::udp::socket socket_;
  uint32_t interface_index_;
  DatagramHandler handler_;
  rt::Liveness life_;  // ends with this socket: armed callbacks return
};

}  // namespace netstack::mdns
