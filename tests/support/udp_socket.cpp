/*
 * Wraps IPv4 UDP sockets for tests. The constructor and the two factories differ in what they
 * bind; sending and receiving then work on fd_ alone. receive is receive_from with a relative wait
 * and the sender's address left out, and the port overload of send_to fills in loopback and calls
 * the other.
 */
#include "tests/support/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace test_support {

// sin_port stays 0, so the kernel picks a free port, which port() reports. If socket or bind
// fails, fd_ is -1 and port() returns 0.
UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

rt::Expected<UdpSocket, std::string> UdpSocket::multicast_member(std::array<uint8_t, 4> group, uint16_t port) {
  UdpSocket made(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (made.fd_ < 0) return rt::unexpected(std::string("socket: ") + std::strerror(errno));
  // SO_REUSEADDR has to be set before bind to let several sockets share the group's port.
  const int on = 1;
  ::setsockopt(made.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  // The interface fields stay zero, so the kernel chooses the interface from its routes; the
  // group's four bytes are already in network order.
  ip_mreqn membership{};
  std::memcpy(&membership.imr_multiaddr, group.data(), 4);
  if (::bind(made.fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) < 0 ||
      ::setsockopt(made.fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0) {
    // `made` closes the descriptor on return; the message is built before that, while errno is
    // still that of the failed call.
    return rt::unexpected(std::string(std::strerror(errno)));
  }
  return made;
}

rt::Expected<UdpSocket, std::string> UdpSocket::bound_to(std::array<uint8_t, 4> address, uint16_t port) {
  UdpSocket made(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (made.fd_ < 0) return rt::unexpected(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(made.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  std::memcpy(&local.sin_addr, address.data(), 4);
  if (::bind(made.fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    return rt::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  return made;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t UdpSocket::port() const {
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

bool UdpSocket::send_to(uint16_t port, std::span<const uint8_t> datagram) const {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return send_to(target, datagram);
}

bool UdpSocket::send_to(const sockaddr_in& target, std::span<const uint8_t> datagram) const {
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                  sizeof(target)) == static_cast<ssize_t>(datagram.size());
}

std::optional<UdpSocket::Datagram> UdpSocket::receive_from(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll resumes with the time that is left and not
    // the full wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    // Large enough for any datagram on the test links (their MTU is at most 9000).
    Datagram datagram{std::vector<uint8_t>(9000), {}};
    // recvfrom reads this as the room for the address and overwrites it with the size used.
    socklen_t length = sizeof(datagram.from);
    const ssize_t got = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&datagram.from), &length);
    if (got < 0) return std::nullopt;
    // An empty datagram yields an empty vector, distinct from the nullopt of a timeout.
    datagram.bytes.resize(static_cast<size_t>(got));
    return datagram;
  }
}

std::optional<std::vector<uint8_t>> UdpSocket::receive(std::chrono::milliseconds wait) const {
  auto datagram = receive_from(std::chrono::steady_clock::now() + wait);
  if (!datagram) return std::nullopt;
  return std::move(datagram->bytes);
}

}  // namespace test_support
