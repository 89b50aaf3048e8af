/*
 * Decides link membership by comparing masked 32-bit values. The three tests that take a subnet
 * list end in Ip4Subnet::contains, while points_at_source compares address bytes directly. The two
 * Multiaddr tests read the first component alone, so an empty address, or one that starts with
 * anything but Ip4, is refused.
 */
#include "netstack/mdns/link_scope.h"

#include <algorithm>
#include <variant>

namespace netstack::mdns {

namespace {

uint32_t to_u32(const Ip4Address& address) {
  return (uint32_t{address[0]} << 24) | (uint32_t{address[1]} << 16) | (uint32_t{address[2]} << 8) | address[3];
}

}  // namespace

bool Ip4Subnet::contains(const Ip4Address& host) const {
  const unsigned bits = std::min<unsigned>(prefix_length, 32);
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its own zero mask, which matches
  // every host. Prefix 24 shifts by 8 and gives 0xFFFFFF00.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (to_u32(address) & mask) == (to_u32(host) & mask);
}

bool on_link(const std::vector<Ip4Subnet>& subnets, const Ip4Address& host) {
  return std::any_of(subnets.begin(), subnets.end(), [&](const Ip4Subnet& subnet) { return subnet.contains(host); });
}

bool from_link(const std::vector<Ip4Subnet>& subnets, const Ip4Address& source) {
  constexpr Ip4Address UNSPECIFIED = {0, 0, 0, 0};
  constexpr Ip4Address LOOPBACK = {127, 0, 0, 1};
  return on_link(subnets, source) || (source == UNSPECIFIED && on_link(subnets, LOOPBACK));
}

bool points_on_link(const std::vector<Ip4Subnet>& subnets, const Multiaddr& address) {
  if (address.empty()) return false;
  const auto* ip4 = std::get_if<Ip4>(&address.components().front());
  return ip4 != nullptr && on_link(subnets, ip4->address);
}

bool points_at_source(const Ip4Address& source, const Multiaddr& address) {
  if (address.empty()) return false;
  const auto* ip4 = std::get_if<Ip4>(&address.components().front());
  if (ip4 == nullptr) return false;
  if (source == Ip4Address{0, 0, 0, 0}) return ip4->address[0] == 127;
  return ip4->address == source;
}

}  // namespace netstack::mdns
