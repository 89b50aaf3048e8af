#pragma once
// A non-blocking IPv4 UDP socket with batched receive (recvmmsg, and UDP GRO where the kernel has it:
// a train of equal datagrams from one sender arrives as one buffer), the destination address of each
// datagram (IP_PKTINFO, for 0.0.0.0 sockets) and batched send (UDP GSO where the kernel has it). When
// the kernel's send buffer is full, datagrams wait in the socket until it drains, so a fast sender is
// held back instead of losing packets.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/error.h"
#include "runtime/expected.h"
#include "runtime/liveness.h"

namespace netstack::quic {

// One received datagram; `data` stays valid until the next receive_batch.
struct ReceivedDatagram {
  sockaddr_in remote;
  sockaddr_in local;  // the address the datagram was sent to (port = the socket's)
  const uint8_t* data;
  size_t size;
};

// Kernel buffer sizes of a socket (SO_SNDBUF, SO_RCVBUF; the kernel doubles them).
struct SocketBuffers {
  int send = 4 << 20;
  int receive = 4 << 20;
};

// What happened to the datagrams handed to send().
struct SendStats {
  uint64_t datagrams_sent = 0;   // taken by the kernel
  uint64_t buffer_full = 0;      // times the kernel's buffer was full and datagrams had to wait
  uint64_t datagrams_lost = 0;   // given up: send errors, or more waiting than the socket keeps
};

// Runs on the transport's worker thread only.
class UdpSocket {
 public:
  static constexpr size_t BATCH = 32;            // kernel messages per receive_batch
  static constexpr size_t MAX_DATAGRAM = 2048;    // larger datagrams are dropped
  static constexpr size_t MAX_MESSAGE = 1 << 16;  // one message: a datagram, or a GRO train of them

  // Datagram bytes kept while the kernel's buffer is full; beyond that they count as lost.
  static constexpr size_t MAX_WAITING_BYTES = 1 << 20;

  // Opens a socket bound to address:port; the error names the failed step ("bind") with the OS error as cause.
  static rt::Expected<std::unique_ptr<UdpSocket>, rt::Error> bind(const asio::any_io_executor& executor,
                                                                   std::array<uint8_t, 4> address, uint16_t port,
                                                                   SocketBuffers buffers = {});
  ~UdpSocket();

  const sockaddr_in& local_address() const { return local_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  // Reads what is queued, at most BATCH kernel messages, without blocking, and puts their datagrams
  // in `out` (cleared first; a GRO message yields several). Returns how many messages it read: fewer
  // than BATCH means the queue is empty.
  size_t receive_batch(std::vector<ReceivedDatagram>& out);
  // Calls `ready` once the socket has something to read (or fails).
  void wait_readable(std::function<void()> ready);
  // Sends `size` bytes as datagrams of `segment` bytes (the last may be shorter) to `remote`, from
  // `source` when it is a specific address. While the kernel's buffer is full they wait here (see
  // full()); other failures count as packet loss, which QUIC recovers.
  void send(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size, size_t segment);
  // Whether datagrams are waiting for room in the kernel's buffer: senders should hold back until
  // `drained` (set_drained_handler) runs.
  bool full() const { return !waiting_.empty(); }
  // Called each time the waiting datagrams have all gone out.
  void set_drained_handler(std::function<void()> drained) { drained_ = std::move(drained); }
  const SendStats& send_stats() const { return send_stats_; }
  void close();

 private:
  struct Waiting {
    sockaddr_in remote;
    in_addr source;
    std::vector<uint8_t> bytes;
    size_t sent = 0;  // bytes of `bytes` already out
    size_t segment;
  };

  UdpSocket(const asio::any_io_executor& executor, int fd, sockaddr_in local);
  // Hands the datagrams to the kernel until it refuses one for lack of room; returns the bytes that
  // went out (or were lost), and in `error` why it stopped early.
  size_t transmit(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size, size_t segment,
                  int& error);
  // 0, or the errno of sendmsg.
  int send_one(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size, size_t segment);
  void keep(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size, size_t segment);
  void wait_for_room(int error);
  void send_waiting();

  asio::ip::udp::socket socket_;
  asio::steady_timer retry_timer_;
  int fd_;
  sockaddr_in local_;
  bool gso_ = true;
  // Not zeroed: the kernel touches only the pages a burst fills.
  std::unique_ptr<std::array<std::array<uint8_t, MAX_MESSAGE>, BATCH>> buffers_;
  std::deque<Waiting> waiting_;
  size_t waiting_bytes_ = 0;
  bool waiting_for_room_ = false;
  std::function<void()> drained_;
  SendStats send_stats_;
  rt::Liveness liveness_;  // ends with the socket: a wait for room that completes later does nothing
};

}  // namespace netstack::quic
