// mDNS between services in private network namespaces joined by veth pairs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "netstack/mdns/protocol.h"

#include "tests/mdns/mdns_node.h"
#include "tests/netns/netns_lab.h"
#include "tests/support/eventually.h"
#include "tests/support/udp_socket.h"

namespace mdns_test {
namespace {

using namespace std::chrono_literals;
using netstack::mdns::MdnsEventKind;

class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  }

  std::unique_ptr<netns::StarLan> make_lan(size_t spokes) {
    auto lan = netns::StarLan::create(spokes);
    EXPECT_TRUE(lan) << (lan ? "" : lan.error());
    return lan ? std::move(*lan) : nullptr;
  }

  std::unique_ptr<MdnsNode> start(const std::string& ns, std::chrono::seconds ttl, std::chrono::milliseconds interval,
                                  const std::vector<std::string>& listen) {
    auto node = MdnsNode::start(ns, ttl, interval, listen);
    EXPECT_TRUE(node) << (node ? "" : rt::describe(node.error()));
    return node ? std::move(*node) : nullptr;
  }
};

size_t count(const std::vector<Seen>& seen, MdnsEventKind kind, const netstack::PeerId& peer) {
  size_t n = 0;
  for (auto& s : seen) n += s.kind == kind && s.pair.peer == peer;
  return n;
}

// Two services find each other once, stay found while refreshes arrive, and the survivor reports the
// other's address expired once it stops answering, whether they run on two hosts or on one.
TEST_F(MdnsNetns, TwoServicesDiscoverEachOtherAndExpireAfterStop) {
  struct Case {
    const char* name;
    bool same_host;
  };
  for (const Case& c : {Case{"two hosts", false}, Case{"one host", true}}) {
    SCOPED_TRACE(c.name);
    auto lan = make_lan(1);
    ASSERT_TRUE(lan);
    const auto ttl = 2s;
    const auto interval = 300ms;
    const std::string a_address = "/ip4/10.213.1.1/udp/4001/quic-v1";
    const std::string b_address = c.same_host ? "/ip4/10.213.1.1/udp/4002/quic-v1" : "/ip4/10.213.1.2/udp/4002/quic-v1";
    auto started = Clock::now();
    auto a = start(lan->hub(), ttl, interval, {a_address});
    auto b = start(c.same_host ? lan->hub() : lan->spoke(1), ttl, interval, {b_address});
    ASSERT_TRUE(a && b);

    auto a_found_b = a->wait_for(MdnsEventKind::Discovered, b->id(), b_address, Clock::now() + 20s);
    auto b_found_a = b->wait_for(MdnsEventKind::Discovered, a->id(), a_address, Clock::now() + 20s);
    ASSERT_TRUE(a_found_b && b_found_a);
    std::cout << "[ measure ] " << c.name << ": first discovery after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::min(*a_found_b, *b_found_a) - started).count()
              << " ms, both after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::max(*a_found_b, *b_found_a) - started).count()
              << " ms\n";

    // Well past one time-to-live, refreshes have kept the pairs alive and nothing was reported twice.
    EXPECT_FALSE(a->wait_for(MdnsEventKind::Expired, b->id(), b_address, Clock::now() + ttl * 2));
    for (auto* node : {a.get(), b.get()}) {
      auto seen = node->seen();
      auto* other = node == a.get() ? b.get() : a.get();
      EXPECT_EQ(count(seen, MdnsEventKind::Discovered, other->id()), 1u);
      EXPECT_EQ(count(seen, MdnsEventKind::Expired, other->id()), 0u);
      EXPECT_EQ(count(seen, MdnsEventKind::Discovered, node->id()), 0u) << "a node discovered itself";
    }

    auto stopped = Clock::now();
    b->stop();
    auto expired = a->wait_for(MdnsEventKind::Expired, b->id(), b_address, Clock::now() + ttl + 20s);
    ASSERT_TRUE(expired);
    // Answers go out at most once a second, so the last refresh came at most about a second before the stop.
    EXPECT_GE(*expired - stopped, ttl - 1s - 200ms);
  }
}

// The hub has one interface towards each spoke and listens on all of them; each spoke must hear only
// the address of the hub's interface on its own link.
TEST_F(MdnsNetns, EachInterfaceAnnouncesItsOwnAddresses) {
  auto lan = make_lan(2);
  ASSERT_TRUE(lan);
  const auto interval = 300ms;
  auto hub = start(lan->hub(), 30s, interval, {"/ip4/0.0.0.0/udp/4001/quic-v1"});
  auto one = start(lan->spoke(1), 30s, interval, {"/ip4/10.213.1.2/udp/4002/quic-v1"});
  auto two = start(lan->spoke(2), 30s, interval, {"/ip4/10.213.2.2/udp/4003/quic-v1"});
  ASSERT_TRUE(hub && one && two);

  EXPECT_TRUE(one->wait_for(MdnsEventKind::Discovered, hub->id(), "/ip4/10.213.1.1/udp/4001/quic-v1", Clock::now() + 20s));
  EXPECT_TRUE(two->wait_for(MdnsEventKind::Discovered, hub->id(), "/ip4/10.213.2.1/udp/4001/quic-v1", Clock::now() + 20s));
  EXPECT_TRUE(hub->wait_for(MdnsEventKind::Discovered, one->id(), "/ip4/10.213.1.2/udp/4002/quic-v1", Clock::now() + 20s));
  EXPECT_TRUE(hub->wait_for(MdnsEventKind::Discovered, two->id(), "/ip4/10.213.2.2/udp/4003/quic-v1", Clock::now() + 20s));
  EXPECT_EQ(hub->active_interfaces().size(), 2u);

  // Several more query rounds: still only the one address each.
  EXPECT_FALSE(one->wait_for(MdnsEventKind::Discovered, hub->id(), "/ip4/10.213.2.1/udp/4001/quic-v1",
                             Clock::now() + interval * 5));
  EXPECT_EQ(count(one->seen(), MdnsEventKind::Discovered, hub->id()), 1u);
  EXPECT_EQ(count(two->seen(), MdnsEventKind::Discovered, hub->id()), 1u);
  EXPECT_EQ(count(one->seen(), MdnsEventKind::Discovered, two->id()), 0u) << "the spokes share no link";
}

// A link that goes down loses its responder; when it comes back the responder returns and announces.
TEST_F(MdnsNetns, FollowsInterfacesGoingDownAndUp) {
  auto lan = make_lan(1);
  ASSERT_TRUE(lan);
  auto hub = start(lan->hub(), 30s, 300ms, {"/ip4/10.213.1.1/udp/4001/quic-v1"});
  ASSERT_TRUE(hub);
  auto wait_active = [&](size_t expected) {
    return test_support::eventually([&] { return hub->active_interfaces().size() == expected; }, 20s);
  };
  ASSERT_TRUE(wait_active(1));
  std::string link = "ip -n " + lan->hub() + " link set " + lan->link(1).hub_interface;
  ASSERT_EQ(std::system((link + " down").c_str()), 0);
  EXPECT_TRUE(wait_active(0));
  ASSERT_EQ(std::system((link + " up").c_str()), 0);
  EXPECT_TRUE(wait_active(1));

  // A spoke started now still finds the hub on the link that came back.
  auto spoke = start(lan->spoke(1), 30s, 300ms, {"/ip4/10.213.1.2/udp/4002/quic-v1"});
  ASSERT_TRUE(spoke);
  EXPECT_TRUE(spoke->wait_for(MdnsEventKind::Discovered, hub->id(), "/ip4/10.213.1.1/udp/4001/quic-v1",
                              Clock::now() + 20s));
}

// A burst of queries gets one answer now and one deferred answer, not one answer each (RFC 6762
// section 6: a record is multicast at most once a second per interface).
TEST_F(MdnsNetns, ABurstOfQueriesDoesNotMakeItFloodTheLink) {
  auto lan = make_lan(1);
  ASSERT_TRUE(lan);
  auto hub = start(lan->hub(), 120s, 60s, {"/ip4/10.213.1.1/udp/4001/quic-v1"});
  ASSERT_TRUE(hub);

  int answers = -1;
  std::string failure;
  std::thread querier([&] {
    if (auto entered = netns::enter(lan->spoke(1)); !entered) {
      failure = entered.error();
      return;
    }
    auto socket = test_support::UdpSocket::multicast_member(netstack::mdns::MDNS_GROUP, netstack::mdns::MDNS_PORT);
    if (!socket) {
      failure = socket.error();
      return;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(netstack::mdns::MDNS_PORT);
    std::memcpy(&group.sin_addr, netstack::mdns::MDNS_GROUP.data(), 4);
    // Let the hub's start-up announcements pass, so that only answers to our burst are counted.
    auto quiet_until = Clock::now() + 1500ms;
    auto query = netstack::mdns::build_query();
    auto drain_until = [&](Clock::time_point until) {
      int responses = 0;
      while (auto datagram = socket->receive_from(until)) {
        auto message = netstack::mdns::parse_dns_message(datagram->bytes);
        if (message && message->is_response() && datagram->from.sin_addr.s_addr == htonl(0x0ad50101)) ++responses;
      }
      return responses;
    };
    drain_until(quiet_until);
    for (int i = 0; i < 50; ++i) socket->send_to(group, query);
    answers = drain_until(Clock::now() + 2500ms);
  });
  querier.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_GE(answers, 1) << "the burst was not answered";
  EXPECT_LE(answers, 3) << "every query of the burst was answered";
}

// Forged responses from the spoke's host: sent from an address off the hub's link, announcing an
// address off it, or saying goodbye for a pair another host announced. Only the last goodbye, from
// the announcer's own address, may end the spoke's pair.
TEST_F(MdnsNetns, ForgedResponsesCountOnlyAsHintsFromTheLink) {
  auto lan = make_lan(1);
  ASSERT_TRUE(lan);
  const std::string spoke_address = "/ip4/10.213.1.2/udp/4002/quic-v1";
  auto hub = start(lan->hub(), 30s, 300ms, {"/ip4/10.213.1.1/udp/4001/quic-v1"});
  auto spoke = start(lan->spoke(1), 30s, 300ms, {spoke_address});
  ASSERT_TRUE(hub && spoke);
  ASSERT_TRUE(hub->wait_for(MdnsEventKind::Discovered, spoke->id(), spoke_address, Clock::now() + 20s));
  // One more address on the link and one off it, both on the spoke's interface; the hub must not drop
  // the off-link datagrams by reverse-path filtering before the service sees them.
  const auto& link = lan->link(1);
  const std::string spoke_ip = "ip -n " + lan->spoke(1) + " addr add ";
  ASSERT_EQ(std::system((spoke_ip + "10.213.1.66/24 dev " + link.spoke_interface).c_str()), 0);
  ASSERT_EQ(std::system((spoke_ip + "192.0.2.7/32 dev " + link.spoke_interface).c_str()), 0);
  ASSERT_EQ(std::system(("ip netns exec " + lan->hub() + " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf." +
                         link.hub_interface + ".rp_filter=0").c_str()),
            0);

  auto forged_peer = [](uint8_t seed) {
    netstack::Ed25519PublicKey key{};
    key.fill(seed);
    return netstack::PeerId::from_public_key(key);
  };
  const auto off_link_sender = forged_peer(1);
  const auto forger = forged_peer(2);
  auto with_id = [](const std::string& address, const netstack::PeerId& peer) {
    return *netstack::Multiaddr::parse(address + "/p2p/" + peer.to_base58());
  };
  auto send_from = [&](netstack::mdns::Ip4Address source, const std::vector<netstack::Multiaddr>& addresses,
                       uint32_t ttl) -> std::string {
    std::string failure;
    std::thread sender([&] {
      if (auto entered = netns::enter(lan->spoke(1)); !entered) {
        failure = entered.error();
        return;
      }
      auto socket = test_support::UdpSocket::bound_to(source, netstack::mdns::MDNS_PORT);
      if (!socket) {
        failure = socket.error();
        return;
      }
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(netstack::mdns::MDNS_PORT);
      std::memcpy(&group.sin_addr, netstack::mdns::MDNS_GROUP.data(), 4);
      for (auto& packet : netstack::mdns::build_responses("forgedinstancenameforgedinstancename", addresses, ttl)) {
        if (!socket->send_to(group, packet)) failure = "send failed";
      }
    });
    sender.join();
    return failure;
  };

  EXPECT_EQ(send_from({192, 0, 2, 7}, {with_id("/ip4/10.213.1.77/udp/9/quic-v1", off_link_sender)}, 120), "");
  EXPECT_EQ(send_from({10, 213, 1, 66}, {with_id(spoke_address, spoke->id())}, 0), "");
  EXPECT_EQ(send_from({10, 213, 1, 66},
                      {with_id("/ip4/203.0.113.9/udp/443/quic-v1", forger), with_id("/ip4/10.213.1.78/udp/9/quic-v1", forger)},
                      120),
            "");
  // Sent last, on the same link: once it counts, the hub has read the others.
  ASSERT_TRUE(hub->wait_for(MdnsEventKind::Discovered, forger, "/ip4/10.213.1.78/udp/9/quic-v1", Clock::now() + 10s));
  EXPECT_EQ(count(hub->seen(), MdnsEventKind::Discovered, off_link_sender), 0u) << "a datagram from off the link counted";
  EXPECT_EQ(count(hub->seen(), MdnsEventKind::Discovered, forger), 1u) << "an address off the link counted";
  EXPECT_EQ(count(hub->seen(), MdnsEventKind::Expired, spoke->id()), 0u) << "another host's goodbye counted";

  EXPECT_EQ(send_from({10, 213, 1, 2}, {with_id(spoke_address, spoke->id())}, 0), "");
  EXPECT_TRUE(hub->wait_for(MdnsEventKind::Expired, spoke->id(), spoke_address, Clock::now() + 10s))
      << "the announcer's own goodbye did not count";
}

}  // namespace
}  // namespace mdns_test
