/*
 * Walks the getifaddrs list and copies out the name and address bytes of each IPv4 entry that is
 * up; a failed call gives an empty result.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "netstack/quic/interfaces.h"

namespace netstack::quic {

std::vector<Ipv4Interface> list_ipv4_interfaces() {
  std::vector<Ipv4Interface> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may carry no address, so the null test has to come before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    Ipv4Interface item{entry->ifa_name, {}};
    std::memcpy(item.address.data(), &in->sin_addr, 4);
    result.push_back(std::move(item));
  }
  freeifaddrs(list);
  return result;
}

}  // namespace netstack::quic
