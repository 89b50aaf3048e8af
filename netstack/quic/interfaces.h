#pragma once
// The platform seam that lists this host's IPv4 interface addresses (getifaddrs on POSIX).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace netstack::quic {

struct Ipv4Interface {
  std::string name;
  std::array<uint8_t, 4> address;
};

// Every up IPv4 interface address of this host, loopback included. Any thread.
std::vector<Ipv4Interface> list_ipv4_interfaces();

}  // namespace netstack::quic
