#include "netstack/mdns/interface_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "netstack/mdns/protocol.h"
#include "runtime/log/logger.h"

namespace netstack::mdns {

namespace {

constexpr const char* LOG_TARGET = "netstack::mdns";

std::error_code last_error() { return {errno, std::system_category()}; }

in_addr group_address() {
  in_addr group{};
  std::memcpy(&group.s_addr, MDNS_GROUP.data(), 4);
  return group;
}

template <class T>
rt::Expected<void, std::error_code> set_option(int fd, int level, int name, const T& value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) < 0) return rt::unexpected(last_error());
  return {};
}

// Creates and configures the socket; the descriptor is closed on any failure.
rt::Expected<int, std::error_code> open_socket(uint32_t interface_index) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::unexpected(last_error());
  auto fail = [fd](std::error_code error) -> rt::Expected<int, std::error_code> {
    ::close(fd);
    return rt::unexpected(error);
  };
  const int on = 1;
  const int off = 0;
  // SO_REUSEADDR lets us share 5353 with the system's daemon, other nodes and peers that set only it.
  // SO_REUSEPORT is left off on purpose: Linux then hands each multicast datagram to just one socket of
  // the group, whatever interface that socket joined on, and the other interfaces would go deaf.
  if (auto set = set_option(fd, SOL_SOCKET, SO_REUSEADDR, on); !set) return fail(set.error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(MDNS_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) < 0) return fail(last_error());
#ifdef IP_MULTICAST_ALL
  // Only the groups this socket joined, on the interface it joined them on.
  (void)set_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, off);
#endif
  if (auto set = set_option(fd, IPPROTO_IP, IP_PKTINFO, on); !set) return fail(set.error());
  ip_mreqn membership{};
  membership.imr_multiaddr = group_address();
  membership.imr_ifindex = static_cast<int>(interface_index);
  if (auto set = set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership); !set) return fail(set.error());
  ip_mreqn outgoing{};
  outgoing.imr_ifindex = static_cast<int>(interface_index);
  if (auto set = set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, outgoing); !set) return fail(set.error());
  const int ttl = 255;  // RFC 6762 section 11
  if (auto set = set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl); !set) return fail(set.error());
  if (auto set = set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, on); !set) return fail(set.error());
  return fd;
}

}  // namespace

InterfaceSocket::InterfaceSocket(asio::any_io_executor executor, uint32_t interface_index, DatagramHandler handler)
    : socket_(std::move(executor)), interface_index_(interface_index), handler_(std::move(handler)) {}

rt::Expected<std::unique_ptr<InterfaceSocket>, std::error_code> InterfaceSocket::open(asio::any_io_executor executor,
                                                                                      uint32_t interface_index,
                                                                                      DatagramHandler handler) {
  auto fd = open_socket(interface_index);
  if (!fd) return rt::unexpected(fd.error());
  std::unique_ptr<InterfaceSocket> result(new InterfaceSocket(std::move(executor), interface_index, std::move(handler)));
  std::error_code error;
  result->socket_.assign(asio::ip::udp::v4(), *fd, error);
  if (error) {
    ::close(*fd);
    return rt::unexpected(error);
  }
  result->arm();
  return result;
}

InterfaceSocket::~InterfaceSocket() {
  life_.end();
  std::error_code ignored;
  socket_.close(ignored);
}

void InterfaceSocket::arm() {
  socket_.async_wait(asio::socket_base::wait_read, [this, life = life_.token()](const std::error_code& error) {
    if (!life.alive() || error) return;
    drain();
    if (life.alive()) arm();
  });
}

void InterfaceSocket::drain() {
  const rt::LivenessToken life = life_.token();
  // A DNS message over UDP is at most 9000 bytes in mDNS practice; anything longer arrives truncated
  // and is dropped by the check below.
  std::array<uint8_t, 9216> buffer;
  std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control;
  for (int budget = 64; budget > 0; --budget) {
    sockaddr_in from{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof(from);
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    ssize_t received = ::recvmsg(socket_.native_handle(), &header, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        P2P_DEBUG(LOG_TARGET, "receive failed", field("interface", interface_index_), field("error", std::strerror(errno)));
      }
      return;
    }
    if (header.msg_flags & MSG_TRUNC) continue;
    uint32_t arrived_on = 0;
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
      if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(message), sizeof(info));
        arrived_on = static_cast<uint32_t>(info.ipi_ifindex);
      }
    }
    // Every responder on the host shares port 5353; take only what came in on our interface.
    if (arrived_on != interface_index_) continue;
    asio::ip::udp::endpoint sender(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    handler_(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(received)), sender);
    if (!life.alive()) return;
  }
}

void InterfaceSocket::send_to_group(std::span<const uint8_t> datagram) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(MDNS_PORT);
  group.sin_addr = group_address();
  if (::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&group), sizeof(group)) < 0) {
    P2P_DEBUG(LOG_TARGET, "send failed", field("interface", interface_index_), field("error", std::strerror(errno)));
  }
}

}  // namespace netstack::mdns
