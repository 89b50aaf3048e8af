/*
 * Passes UDP datagrams between a client and a server on loopback, and drops, repeats or reorders
 * some of them by chance. The constructor opens one socket for each side and starts a thread in
 * run(), which waits on both and forwards what arrives. The client's address is learned from its
 * datagrams, so nothing can go back to it before it has sent one. The destructor stops and joins
 * the thread before it closes the sockets.
 */
#include "tests/quic/udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/eventually.h"

namespace netstack::quic::testing {
namespace {

// No port is set, so the system picks one. The large buffers are meant to absorb bursts, so that
// losses come from the configured faults rather than from the kernel.
int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    throw std::runtime_error("relay socket");
  }
  return fd;
}

}  // namespace

UdpRelay::UdpRelay(uint16_t server_port, RelayFaults faults) : faults_(faults) {
  client_side_ = bound_socket();
  server_side_ = bound_socket();
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting this socket lets run() use send without an address and limits what it receives to
  // datagrams from the server.
  server.sin_port = htons(server_port);
  ::connect(server_side_, reinterpret_cast<sockaddr*>(&server), sizeof(server));
  thread_ = std::thread([this] { run(); });
}

bool UdpRelay::wait_for_drop_toward_client(std::chrono::milliseconds deadline) const {
  return test_support::eventually([&] { return dropped_toward_client_ > 0; }, deadline);
}

UdpRelay::~UdpRelay() {
  // The thread sees the flag after at most one poll timeout of 20 ms on a quiet line.
  stop_ = true;
  thread_.join();
  ::close(client_side_);
  ::close(server_side_);
}

void UdpRelay::run() {
  // A fixed seed repeats the sequence of random draws, though which datagram meets which draw
  // still depends on arrival order.
  std::mt19937_64 random(faults_.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::optional<sockaddr_in> client;
  struct Held {
    bool to_server;
    std::vector<uint8_t> bytes;
  };
  std::optional<Held> held;
  std::vector<uint8_t> buffer(65536);

  auto send = [&](bool to_server, const uint8_t* data, size_t size) {
    if (to_server) {
      ::send(server_side_, data, size, 0);
    } else if (client) {
      ::sendto(client_side_, data, size, 0, reinterpret_cast<const sockaddr*>(&*client), sizeof(*client));
    }
    ++forwarded_;
  };

  while (!stop_) {
    pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
    if (::poll(fds, 2, 20) <= 0) {
      // Quiet line: release a held datagram rather than keep it forever.
      if (held) send(held->to_server, held->bytes.data(), held->bytes.size());
      held.reset();
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      // A read also clears a pending error (port unreachable while the server is away).
      if (!(fds[side].revents & (POLLIN | POLLERR))) continue;
      const bool to_server = side == 0;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t size = ::recvfrom(fds[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
      if (size <= 0) continue;
      if (to_server) client = from;
      // Counts short-header packets with the fixed bit cleared: 0x41 gives 0x40 and is not
      // counted, 0x1f gives 0 and is. This comes before the drop, so lost datagrams count too.
      if ((buffer[0] & 0xc0) == 0) ++greased_[to_server ? 0 : 1];
      if (cut_ || chance(random) < faults_.drop) {
        ++dropped_;
        if (!to_server) ++dropped_toward_client_;
        continue;
      }
      // One datagram is held at a time and goes out after the next one forwarded: A held, then B,
      // gives B, A.
      if (!held && chance(random) < faults_.reorder) {
        held = Held{to_server, std::vector<uint8_t>(buffer.begin(), buffer.begin() + size)};
        ++reordered_;
        continue;
      }
      send(to_server, buffer.data(), static_cast<size_t>(size));
      if (chance(random) < faults_.duplicate) {
        send(to_server, buffer.data(), static_cast<size_t>(size));
        ++duplicated_;
      }
      if (held) {
        send(held->to_server, held->bytes.data(), held->bytes.size());
        held.reset();
      }
    }
  }
}

}  // namespace netstack::quic::testing
