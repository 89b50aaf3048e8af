/*
 * Checks the four link predicates against tables of cases over two main interfaces, a LAN with two
 * subnets and the loopback. SCOPED_TRACE names the row in each loop, so a failed expectation tells
 * which case broke. The Multiaddr tests parse their text first, then try an empty address
 * separately after the loop.
 */
#include "netstack/mdns/link_scope.h"

#include <gtest/gtest.h>

namespace netstack::mdns {
namespace {

// An interface on 192.168.1.0/24 that also holds 10.20.0.0/16.
const std::vector<Ip4Subnet> LAN = {{{192, 168, 1, 10}, 24}, {{10, 20, 3, 4}, 16}};
const std::vector<Ip4Subnet> LOOPBACK = {{{127, 0, 0, 1}, 8}};

TEST(LinkScope, DatagramSourcesOffTheLinkAreRecognised) {
  struct Case {
    const char* name;
    std::vector<Ip4Subnet> subnets;
    Ip4Address source;
    bool on_link;
  };
  const std::vector<Case> cases = {
      {"same subnet", LAN, {192, 168, 1, 77}, true},
      {"second subnet of the interface", LAN, {10, 20, 250, 1}, true},
      {"neighbouring subnet", LAN, {192, 168, 2, 77}, false},
      {"routed host", LAN, {8, 8, 8, 8}, false},
      {"loopback source on a LAN interface", LAN, {127, 0, 0, 1}, false},
      {"host route only", {{{192, 168, 1, 10}, 32}}, {192, 168, 1, 11}, false},
      {"default route prefix", {{{192, 168, 1, 10}, 0}}, {8, 8, 8, 8}, true},
      {"interface without addresses", {}, {192, 168, 1, 77}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_link(c.subnets, c.source), c.on_link);
  }
}

TEST(LinkScope, TheUnspecifiedSourceCountsOnlyOnTheLoopback) {
  struct Case {
    const char* name;
    std::vector<Ip4Subnet> subnets;
    Ip4Address source;
    bool from_link;
  };
  const std::vector<Case> cases = {
      {"unspecified source on the loopback", LOOPBACK, {0, 0, 0, 0}, true},
      {"loopback source on the loopback", LOOPBACK, {127, 0, 0, 1}, true},
      {"unspecified source on a LAN", LAN, {0, 0, 0, 0}, false},
      {"LAN host on a LAN", LAN, {192, 168, 1, 77}, true},
      {"LAN host on the loopback", LOOPBACK, {192, 168, 1, 77}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_link(c.subnets, c.source), c.from_link);
  }
}

TEST(LinkScope, AnnouncedAddressesMustPointOnTheLink) {
  struct Case {
    const char* name;
    std::vector<Ip4Subnet> subnets;
    const char* address;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"neighbour on the LAN", LAN, "/ip4/192.168.1.20/udp/4001/quic-v1", true},
      {"third host off the LAN", LAN, "/ip4/203.0.113.9/udp/443/quic-v1", false},
      {"loopback announced on a LAN", LAN, "/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"loopback announced on the loopback", LOOPBACK, "/ip4/127.0.0.1/udp/4001/quic-v1", true},
      {"LAN address announced on the loopback", LOOPBACK, "/ip4/192.168.1.20/udp/4001/quic-v1", false},
      {"IPv6 address", LAN, "/ip6/fe80::1/udp/4001/quic-v1", false},
      {"DNS name", LAN, "/dns4/example.com/udp/4001/quic-v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = Multiaddr::parse(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(points_on_link(c.subnets, *address), c.accepted);
  }
  // An empty address has no first component, so the function has to return before it reads one.
  EXPECT_FALSE(points_on_link(LAN, Multiaddr()));
}

TEST(LinkScope, AnAddressOfTheAnnouncingHostIsToldFromAClaimAboutAnother) {
  struct Case {
    const char* name;
    Ip4Address source;
    const char* address;
    bool own;
  };
  const std::vector<Case> cases = {
      {"the source's own address", {192, 168, 1, 20}, "/ip4/192.168.1.20/udp/4001/quic-v1", true},
      {"another host on the LAN", {192, 168, 1, 20}, "/ip4/192.168.1.21/udp/4001/quic-v1", false},
      {"same last byte, other subnet", {192, 168, 1, 20}, "/ip4/10.20.1.20/udp/4001/quic-v1", false},
      {"loopback address from a LAN host", {192, 168, 1, 20}, "/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"loopback address from the loopback", {0, 0, 0, 0}, "/ip4/127.0.0.1/udp/4001/quic-v1", true},
      {"LAN address from the loopback", {0, 0, 0, 0}, "/ip4/192.168.1.20/udp/4001/quic-v1", false},
      {"DNS name", {192, 168, 1, 20}, "/dns4/example.com/udp/4001/quic-v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = Multiaddr::parse(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(points_at_source(c.source, *address), c.own);
  }
  EXPECT_FALSE(points_at_source({0, 0, 0, 0}, Multiaddr()));
}

}  // namespace
}  // namespace netstack::mdns
