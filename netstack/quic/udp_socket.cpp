#include "netstack/quic/udp_socket.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace netstack::quic {

rt::Expected<std::unique_ptr<UdpSocket>, std::string> UdpSocket::bind(const asio::any_io_executor& executor,
                                                                        std::array<uint8_t, 4> address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::unexpected(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  const int buffer = 4 << 20;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  // QUIC needs unfragmented datagrams (RFC 9000 14): set DF.
  const int pmtu = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  std::memcpy(&local.sin_addr, address.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    std::string error = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return rt::unexpected(std::move(error));
  }
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return std::unique_ptr<UdpSocket>(new UdpSocket(executor, fd, local));
}

UdpSocket::UdpSocket(const asio::any_io_executor& executor, int fd, sockaddr_in local)
    : socket_(executor),
      fd_(fd),
      local_(local),
      buffers_(std::make_unique<std::array<std::array<uint8_t, kMaxDatagram>, kBatch>>()) {
  socket_.assign(asio::ip::udp::v4(), fd);
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  asio::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

size_t UdpSocket::receive_batch(std::span<ReceivedDatagram, kBatch> out) {
  if (!socket_.is_open()) return 0;
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_in, kBatch> remotes{};
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))>, kBatch> controls{};
  for (size_t i = 0; i < kBatch; ++i) {
    vectors[i] = {(*buffers_)[i].data(), kMaxDatagram};
    messages[i].msg_hdr.msg_name = &remotes[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].data();
    messages[i].msg_hdr.msg_controllen = controls[i].size();
  }
  const int count = ::recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (count <= 0) return 0;
  size_t kept = 0;
  for (int i = 0; i < count; ++i) {
    const msghdr& header = messages[i].msg_hdr;
    if (header.msg_flags & MSG_TRUNC) continue;
    if (header.msg_namelen < sizeof(sockaddr_in) || remotes[i].sin_family != AF_INET) continue;
    ReceivedDatagram& datagram = out[kept];
    datagram.remote = remotes[i];
    datagram.local = local_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        datagram.local.sin_addr = info.ipi_addr;
      }
    }
    datagram.data = (*buffers_)[i].data();
    datagram.size = messages[i].msg_len;
    ++kept;
  }
  return kept;
}

void UdpSocket::wait_readable(std::function<void()> ready) {
  socket_.async_wait(asio::socket_base::wait_read,
                     [ready = std::move(ready)](const asio::error_code&) { ready(); });
}

void UdpSocket::send(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size,
                     size_t segment) {
  if (!socket_.is_open() || size == 0) return;
  if (!gso_ || size <= segment) {
    for (size_t offset = 0; offset < size; offset += segment) {
      send_one(remote, source, data + offset, std::min(segment, size - offset), 0);
    }
    return;
  }
  send_one(remote, source, data, size, segment);
}

void UdpSocket::send_one(const sockaddr_in& remote, const in_addr& source, const uint8_t* data, size_t size,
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
  header.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  if (source.s_addr != htonl(INADDR_ANY)) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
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
  if (sent < 0 && segment != 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    // No GSO on this path (e.g. the device cannot segment): fall back to one datagram per packet.
    gso_ = false;
    send(remote, source, data, size, segment);
  }
}

}  // namespace netstack::quic
