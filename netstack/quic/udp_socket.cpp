#include "netstack/quic/udp_socket.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace netstack::quic {
namespace {

// The kernel has no room now (socket buffer or device queue); later it will.
bool is_full(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

}  // namespace

rt::Expected<std::unique_ptr<UdpSocket>, rt::Error> UdpSocket::bind(const asio::any_io_executor& executor,
                                                                      std::array<uint8_t, 4> address, uint16_t port,
                                                                      SocketBuffers buffers) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::unexpected(rt::Error("socket", rt::Error(std::strerror(errno))));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers.receive, sizeof(buffers.receive));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers.send, sizeof(buffers.send));
  // QUIC needs unfragmented datagrams (RFC 9000 14): set DF.
  const int pmtu = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  // A GSO train from the peer then crosses the kernel as one buffer instead of one per datagram.
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  std::memcpy(&local.sin_addr, address.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    rt::Error error("bind", rt::Error(std::strerror(errno)));
    ::close(fd);
    return rt::unexpected(std::move(error));
  }
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return std::unique_ptr<UdpSocket>(new UdpSocket(executor, fd, local));
}

UdpSocket::UdpSocket(const asio::any_io_executor& executor, int fd, sockaddr_in local)
    : socket_(executor),
      retry_timer_(executor),
      fd_(fd),
      local_(local),
      buffers_(std::make_unique_for_overwrite<std::array<std::array<uint8_t, MAX_MESSAGE>, BATCH>>()) {
  socket_.assign(asio::ip::udp::v4(), fd);
}

UdpSocket::~UdpSocket() {
  // Ended before close cancels the waits, because their handlers run later and must not touch a
  // destroyed socket.
  liveness_.end();
  close();
}

void UdpSocket::close() {
  asio::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
  retry_timer_.cancel();
  waiting_.clear();
  waiting_bytes_ = 0;
}

size_t UdpSocket::receive_batch(std::vector<ReceivedDatagram>& out) {
  out.clear();
  if (!socket_.is_open()) return 0;
  constexpr size_t CONTROL = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
  std::array<mmsghdr, BATCH> messages{};
  std::array<iovec, BATCH> vectors{};
  std::array<sockaddr_in, BATCH> remotes{};
  alignas(cmsghdr) std::array<std::array<uint8_t, CONTROL>, BATCH> controls{};
  for (size_t i = 0; i < BATCH; ++i) {
    vectors[i] = {(*buffers_)[i].data(), MAX_MESSAGE};
    messages[i].msg_hdr.msg_name = &remotes[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].data();
    messages[i].msg_hdr.msg_controllen = controls[i].size();
  }
  const int count = ::recvmmsg(fd_, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
  if (count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    const msghdr& header = messages[i].msg_hdr;
    if (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
    if (header.msg_namelen < sizeof(sockaddr_in) || remotes[i].sin_family != AF_INET) continue;
    ReceivedDatagram datagram{.remote = remotes[i], .local = local_, .data = nullptr, .size = 0};
    const size_t size = messages[i].msg_len;
    size_t segment = size;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        datagram.local.sin_addr = info.ipi_addr;
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int coalesced;
        std::memcpy(&coalesced, CMSG_DATA(c), sizeof(coalesced));
        if (coalesced > 0) segment = std::min(size, static_cast<size_t>(coalesced));
      }
    }
    // A train is made of datagrams of the segment's size (the last may be shorter); a segment over
    // the limit drops the whole train, as that datagram alone would have been dropped.
    if (segment > MAX_DATAGRAM) continue;
    const uint8_t* data = (*buffers_)[i].data();
    size_t offset = 0;
    do {  // once for an empty datagram, which the endpoint counts as dropped
      datagram.data = data + offset;
      datagram.size = std::min(segment, size - offset);
      out.push_back(datagram);
      offset += segment;
    } while (offset < size);
  }
  return static_cast<size_t>(count);
}

void UdpSocket::wait_readable(std::function<void()> ready) {
  // The error is dropped, so `ready` also runs when close cancels the wait, even after this object
  // is gone; it has to guard what it captured.
  socket_.async_wait(asio::socket_base::wait_read,
                     [ready = std::move(ready)](const asio::error_code&) { ready(); });
}

// `data` holds datagrams of `segment` bytes back to back, the last possibly shorter. `segment`
// must not be 0, since transmit steps and divides by it.
void UdpSocket::send(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size,
                     size_t segment) {
  if (!socket_.is_open() || size == 0) return;
  // Behind datagrams that already wait, to keep the order.
  if (!waiting_.empty()) {
    keep(remote, source, data, size, segment);
    return;
  }
  int error = 0;
  const size_t sent = transmit(remote, source, data, size, segment, error);
  if (sent == size) return;
  // Only the rest is copied: 4500 bytes in segments of 1200 that stop after two datagrams leave
  // 2100 to wait. This must precede wait_for_room, which does nothing on an empty queue.
  keep(remote, source, data + sent, size - sent, segment);
  wait_for_room(error);
}

size_t UdpSocket::transmit(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size,
                           size_t segment, int& error) {
  error = 0;
  if (gso_ && size > segment) {
    const int failed = send_one(remote, source, data, size, segment);
    if (failed == 0) {
      send_stats_.datagrams_sent += (size + segment - 1) / segment;
      return size;
    }
    if (is_full(failed)) {
      error = failed;
      return 0;
    }
    if (failed != EIO && failed != EINVAL && failed != ENOPROTOOPT) {
      send_stats_.datagrams_lost += (size + segment - 1) / segment;
      return size;
    }
    // No GSO on this path (e.g. the device cannot segment): fall back to one datagram per packet.
    gso_ = false;
  }
  for (size_t offset = 0; offset < size; offset += segment) {
    const int failed = send_one(remote, source, data + offset, std::min(segment, size - offset), 0);
    if (is_full(failed)) {
      error = failed;
      return offset;
    }
    ++(failed == 0 ? send_stats_.datagrams_sent : send_stats_.datagrams_lost);
  }
  return size;
}

void UdpSocket::keep(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size,
                     size_t segment) {
  // Past the limit the whole piece is dropped, which QUIC treats as ordinary packet loss and
  // recovers from.
  if (waiting_bytes_ + size > MAX_WAITING_BYTES) {
    send_stats_.datagrams_lost += (size + segment - 1) / segment;
    return;
  }
  waiting_.push_back(Waiting{remote, source, std::vector<uint8_t>(data, data + size), 0, segment});
  waiting_bytes_ += size;
}

void UdpSocket::wait_for_room(int error) {
  if (waiting_for_room_ || waiting_.empty()) return;
  waiting_for_room_ = true;
  ++send_stats_.buffer_full;
  auto resume = [this, alive = liveness_.token()](const asio::error_code& failed) {
    if (!alive.alive()) return;
    // Cleared before send_waiting, which may need to call wait_for_room again and would be turned
    // away otherwise.
    waiting_for_room_ = false;
    if (!failed && socket_.is_open()) send_waiting();
  };
  if (error == ENOBUFS) {
    // The device queue, not our buffer, is full: the socket polls writable at once, so retry shortly.
    retry_timer_.expires_after(std::chrono::milliseconds(1));
    retry_timer_.async_wait(std::move(resume));
  } else {
    socket_.async_wait(asio::socket_base::wait_write, std::move(resume));
  }
}

void UdpSocket::send_waiting() {
  while (!waiting_.empty()) {
    Waiting& front = waiting_.front();
    int error = 0;
    const size_t left = front.bytes.size() - front.sent;
    const size_t sent = transmit(front.remote, front.source, front.bytes.data() + front.sent, left, front.segment, error);
    front.sent += sent;
    waiting_bytes_ -= sent;
    if (sent < left) {
      wait_for_room(error);
      return;
    }
    waiting_.pop_front();
  }
  if (drained_) drained_();
}

int UdpSocket::send_one(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size,
                        size_t segment) {
  iovec vector{const_cast<uint8_t*>(data), size};
  msghdr header{};
  header.msg_name = const_cast<sockaddr_in*>(&remote);
  header.msg_namelen = sizeof(remote);
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  size_t control_length = 0;
  header.msg_control = control;
  // The full size is needed while the CMSG macros walk the buffer; the length really used replaces
  // it below.
  header.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  if (source.s_addr != htonl(INADDR_ANY)) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // On sending, ipi_spec_dst is the packet's source address; the zero interface index leaves the
    // choice of interface to routing.
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    control_length += CMSG_SPACE(sizeof(in_pktinfo));
    c = CMSG_NXTHDR(&header, c);
  }
  if (segment != 0) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t value = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &value, sizeof(value));
    control_length += CMSG_SPACE(sizeof(uint16_t));
  }
  header.msg_controllen = control_length;
  if (control_length == 0) header.msg_control = nullptr;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd_, &header, 0);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

}  // namespace netstack::quic
