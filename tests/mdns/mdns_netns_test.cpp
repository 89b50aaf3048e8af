// mDNS between services in private network namespaces joined by veth pairs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "netstack/mdns/protocol.h"
#include "netstack/mdns/service.h"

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
    // Queries come every interval and answers follow them within MIN_ANSWER_SPACING, so the last refresh
    // came well within a second of the stop.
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

// A socket that has joined the mDNS group inside a spoke's namespace; the test thread uses it from then
// on. Sees what the hub multicasts on that link, and sends queries as a host there would.
struct LinkListener {
  std::optional<test_support::UdpSocket> socket;
  std::string failure;

  static LinkListener open_in(const std::string& ns) {
    LinkListener listener;
    std::thread opener([&] {
      if (auto entered = netns::enter(ns); !entered) {
        listener.failure = entered.error();
        return;
      }
      auto socket = test_support::UdpSocket::multicast_member(netstack::mdns::MDNS_GROUP, netstack::mdns::MDNS_PORT);
      if (!socket) {
        listener.failure = socket.error();
        return;
      }
      listener.socket.emplace(std::move(*socket));
    });
    opener.join();
    return listener;
  }

  void send_query() const {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(netstack::mdns::MDNS_PORT);
    std::memcpy(&group.sin_addr, netstack::mdns::MDNS_GROUP.data(), 4);
    socket->send_to(group, netstack::mdns::build_query());
  }

  // The next message from `from` (host order) until `until`, parsed, with the time it arrived.
  struct Heard {
    netstack::mdns::DnsMessage message;
    Clock::time_point at;
  };
  std::optional<Heard> next_from(uint32_t from, Clock::time_point until) const {
    while (auto datagram = socket->receive_from(until)) {
      if (datagram->from.sin_addr.s_addr != htonl(from)) continue;
      auto message = netstack::mdns::parse_dns_message(datagram->bytes);
      if (message) return Heard{std::move(*message), Clock::now()};
    }
    return std::nullopt;
  }
  std::optional<Heard> next_response_from(uint32_t from, Clock::time_point until) const {
    while (auto heard = next_from(from, until)) {
      if (heard->message.is_response()) return heard;
    }
    return std::nullopt;
  }
  // Responses from `from` until `until`.
  int count_responses_from(uint32_t from, Clock::time_point until) const {
    int responses = 0;
    while (next_response_from(from, until)) ++responses;
    return responses;
  }
};

constexpr uint32_t HUB_ON_LINK_1 = 0x0ad50101;  // 10.213.1.1

// Whether `message` announces `address` for `peer`.
bool announces(const netstack::mdns::DnsMessage& message, const netstack::PeerId& peer, const std::string& address) {
  for (auto& announced : netstack::mdns::read_announced_addresses(message)) {
    if (announced.peer == peer && announced.address.to_string() == address) return true;
  }
  return false;
}

// Without being asked, a starting service announces its addresses and queries at once, and queries
// again after a second, well before its (long) query interval.
TEST_F(MdnsNetns, AtStartItAnnouncesAndQueriesUnasked) {
  auto lan = make_lan(1);
  ASSERT_TRUE(lan);
  auto listener = LinkListener::open_in(lan->spoke(1));
  ASSERT_TRUE(listener.failure.empty()) << listener.failure;
  const std::string hub_address = "/ip4/10.213.1.1/udp/4001/quic-v1";
  auto hub = start(lan->hub(), 120s, 60s, {hub_address});
  ASSERT_TRUE(hub);

  std::vector<Clock::time_point> queries;
  std::optional<Clock::time_point> announced;
  const auto until = Clock::now() + 5s;
  while (auto heard = listener.next_from(HUB_ON_LINK_1, until)) {
    if (netstack::mdns::is_peer_query(heard->message)) queries.push_back(heard->at);
    if (!announced && heard->message.is_response() && announces(heard->message, hub->id(), hub_address))
      announced = heard->at;
  }
  ASSERT_GE(queries.size(), 2u) << "no repeated query at start";
  EXPECT_GE(queries[1] - queries[0], netstack::mdns::FIRST_QUERY_REPEAT_DELAY - 100ms) << "queries repeated too soon";
  ASSERT_TRUE(announced) << "nothing announced";
  EXPECT_LT(*announced, queries[1]) << "the first announcement waited for a query";
}

// A new address is announced at once and once more a second later, between the service's own
// queries (at about 3 and 7 s after its start), which would draw answers of their own.
TEST_F(MdnsNetns, ANewAddressIsAnnouncedTwice) {
  auto lan = make_lan(1);
  ASSERT_TRUE(lan);
  auto listener = LinkListener::open_in(lan->spoke(1));
  ASSERT_TRUE(listener.failure.empty()) << listener.failure;
  auto hub = start(lan->hub(), 120s, 60s, {"/ip4/10.213.1.1/udp/4001/quic-v1"});
  ASSERT_TRUE(hub);
  listener.count_responses_from(HUB_ON_LINK_1, Clock::now() + 4s);

  const std::string moved = "/ip4/10.213.1.1/udp/4009/quic-v1";
  hub->set_listen_addresses({moved});
  std::vector<Clock::time_point> announcements;
  const auto until = Clock::now() + 2500ms;
  while (auto heard = listener.next_response_from(HUB_ON_LINK_1, until)) {
    if (announces(heard->message, hub->id(), moved)) announcements.push_back(heard->at);
  }
  ASSERT_GE(announcements.size(), 2u) << "the announcement was not repeated";
  EXPECT_GE(announcements[1] - announcements[0], netstack::mdns::ANNOUNCEMENT_REPEAT_DELAY - 100ms);
}

// A query is answered at once, also one that comes right after the previous answer: a node that has
// just started did not hear that answer and must not wait a second for the next.
TEST_F(MdnsNetns, AQueryRightAfterAnAnswerIsAnsweredWithinAFractionOfASecond) {
  auto lan = make_lan(1);
  ASSERT_TRUE(lan);
  auto listener = LinkListener::open_in(lan->spoke(1));
  ASSERT_TRUE(listener.failure.empty()) << listener.failure;
  auto hub = start(lan->hub(), 120s, 60s, {"/ip4/10.213.1.1/udp/4001/quic-v1"});
  ASSERT_TRUE(hub);
  // Past the start-up announcements and their repeat.
  listener.count_responses_from(HUB_ON_LINK_1, Clock::now() + 2s);

  // The old one-answer-per-second rule answers the second query a full second after the first answer.
  const auto soon = 800ms;
  for (const char* name : {"the first query", "a query right after the answer"}) {
    SCOPED_TRACE(name);
    listener.send_query();
    auto asked = Clock::now();
    auto answer = listener.next_response_from(HUB_ON_LINK_1, asked + 5s);
    ASSERT_TRUE(answer) << "not answered at all";
    EXPECT_LT(answer->at - asked, soon);
  }
}

// A flood of queries draws at most four answers a second: a burst gets one answer now and one
// deferred, a steady stream one answer per quarter second, not one answer each.
TEST_F(MdnsNetns, AFloodOfQueriesDoesNotMakeItFloodTheLink) {
  struct Case {
    const char* name;
    int queries;
    std::chrono::milliseconds between;
    int most_answers;
  };
  // Counted from the first query: the flood lasts about two seconds, its last answer may be deferred.
  const auto window = 2500ms;
  // Four answers a second (docs/security.md), plus the one sent at once.
  const int steady_most = 1 + 4 * 5 / 2;
  for (const Case& c : {Case{"a burst", 50, 0ms, 3}, Case{"a steady stream", 100, 20ms, steady_most}}) {
    SCOPED_TRACE(c.name);
    auto lan = make_lan(1);
    ASSERT_TRUE(lan);
    auto listener = LinkListener::open_in(lan->spoke(1));
    ASSERT_TRUE(listener.failure.empty()) << listener.failure;
    auto hub = start(lan->hub(), 120s, 60s, {"/ip4/10.213.1.1/udp/4001/quic-v1"});
    ASSERT_TRUE(hub);
    // Let the hub's start-up traffic pass (announcements, and queries at about 0, 1 and 3 s with their
    // answers; the next comes at 7 s), so that only answers to the flood are counted.
    listener.count_responses_from(HUB_ON_LINK_1, Clock::now() + 4s);
    auto flood_started = Clock::now();
    for (int i = 0; i < c.queries; ++i) {
      listener.send_query();
      if (c.between > 0ms) std::this_thread::sleep_for(c.between);
    }
    int answers = listener.count_responses_from(HUB_ON_LINK_1, flood_started + window);
    EXPECT_GE(answers, 1) << "the flood was not answered";
    EXPECT_LE(answers, c.most_answers) << "the flood was answered query by query";
  }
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
