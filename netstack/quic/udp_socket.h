#pragma once
// A non-blocking IPv4 UDP socket with batched receive (recvmmsg), the destination address of each
// datagram (IP_PKTINFO, for 0.0.0.0 sockets) and batched send (UDP GSO where the kernel has it).
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "runtime/expected.h"

namespace netstack::quic {

// One received datagram; `data` stays valid until the next receive_batch.
struct ReceivedDatagram {
  sockaddr_in remote;
  sockaddr_in local;  // the address the datagram was sent to (port = the socket's)
  const uint8_t* data;
  size_t size;
};

// Runs on the transport's worker thread only.
class UdpSocket {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMaxDatagram = 2048;  // larger datagrams are dropped as truncated

  static rt::Expected<std::unique_ptr<UdpSocket>, std::string> bind(const asio::any_io_executor& executor,
                                                                     std::array<uint8_t, 4> address, uint16_t port);
  ~UdpSocket();

  const sockaddr_in& local_address() const { return local_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // Reads what is queued, at most kBatch datagrams, without blocking. Returns how many.
  size_t receive_batch(std::span<ReceivedDatagram, kBatch> out);
  // Calls `ready` once the socket has something to read (or fails).
  void wait_readable(std::function<void()> ready);
  // Sends `size` bytes as datagrams of `segment` bytes (the last may be shorter) to `remote`, from
  // `source` when it is a specific address. Failures count as packet loss, which QUIC recovers.
  void send(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size, size_t segment);
  void close();

 private:
  UdpSocket(const asio::any_io_executor& executor, int fd, sockaddr_in local);
  void send_one(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size, size_t segment);

  asio::ip::udp::socket socket_;
  int fd_;
  sockaddr_in local_;
  bool gso_ = true;
  std::unique_ptr<std::array<std::array<uint8_t, kMaxDatagram>, kBatch>> buffers_;
};

}  // namespace netstack::quic
