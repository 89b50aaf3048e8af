/*
 * Checks the mDNS messages from both ends: what is built for sending, and what is read from
 * messages that were built here, written by hand or captured from another implementation. Most
 * checks pass through the wire format, encoding with the builders and parsing again, so they cover
 * the DNS codec as well. The remaining ones fill a DnsMessage directly, to reach records that the
 * builders do not produce. The helpers at the top make peer ids and addresses and record a failure
 * when a text or packet does not parse.
 */
#include "netstack/mdns/protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace netstack::mdns {
namespace {

// Fills the whole key with one byte, so the same seed gives the same id on each run and different
// seeds stand for different peers. No private key is needed, as nothing is signed here.
PeerId peer(uint8_t seed) {
  Ed25519PublicKey key{};
  key.fill(seed);
  return PeerId::from_public_key(key);
}

// A text that does not parse is recorded as a failure with the text itself, and the test goes on
// with an empty address instead of reading a missing value.
Multiaddr addr(const std::string& text) {
  auto parsed = Multiaddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Multiaddr());
}

Multiaddr with_peer(const std::string& text, const PeerId& id) { return addr(text + "/p2p/" + id.to_base58()); }

// On failure the parser's error is printed and an empty message returned, so the checks that
// follow fail normally rather than dereference nothing.
DnsMessage parse(const std::vector<uint8_t>& wire) {
  auto parsed = parse_dns_message(wire);
  EXPECT_TRUE(parsed) << (parsed ? "" : describe(parsed.error()));
  return parsed ? *parsed : DnsMessage{};
}

TEST(MdnsProtocol, QueryAsksForThePeerServiceOverMulticast) {
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, '_', 'p', '2', 'p', 4, '_', 'u', 'd',
                                         'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  // Comparing whole packets pins the encoding itself, which a round trip alone would not: an
  // encoder and a parser that share a mistake would still agree with each other.
  EXPECT_EQ(build_query(), expected);
  EXPECT_TRUE(is_peer_query(parse(build_query())));
}

TEST(MdnsProtocol, ResponseAnnouncesEveryAddressUnderTheInstanceName) {
  PeerId me = peer(1);
  std::vector<Multiaddr> addresses = {with_peer("/ip4/10.0.0.1/udp/4001/quic-v1", me),
                                      with_peer("/ip4/10.0.0.2/udp/4001/quic-v1", me)};
  // The 32-character name is used as a single DNS label in front of the service name. Two short
  // addresses stay well below the default packet limit, so one packet is expected.
  auto packets = build_responses("abcdefghijklmnopqrstuvwxyz012345", addresses, 120);
  ASSERT_EQ(packets.size(), 1u);
  DnsMessage response = parse(packets[0]);
  EXPECT_EQ(response.id, 0);
  EXPECT_EQ(response.flags, FLAG_RESPONSE | FLAG_AUTHORITATIVE);
  EXPECT_TRUE(response.questions.empty());
  ASSERT_EQ(response.answers.size(), 1u);
  EXPECT_EQ(response.answers[0].type, dns_type::PTR);
  EXPECT_EQ(response.answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(std::get<PtrData>(response.answers[0].data).target, "abcdefghijklmnopqrstuvwxyz012345._p2p._udp.local");
  ASSERT_EQ(response.additionals.size(), 2u);
  for (auto& txt : response.additionals) {
    EXPECT_EQ(txt.name, "abcdefghijklmnopqrstuvwxyz012345._p2p._udp.local");
    EXPECT_EQ(txt.ttl, 120u);
  }
  // The TXT string keeps the /p2p suffix, whereas the pairs read back below have it split off into
  // `peer`.
  EXPECT_EQ(std::get<TxtData>(response.additionals[1].data).strings,
            std::vector<std::string>{"dnsaddr=" + addresses[1].to_string()});

  auto announced = read_announced_addresses(response);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].peer, me);
  EXPECT_EQ(announced[0].address, addr("/ip4/10.0.0.1/udp/4001/quic-v1"));
  EXPECT_EQ(announced[1].address, addr("/ip4/10.0.0.2/udp/4001/quic-v1"));
  EXPECT_EQ(announced[1].ttl_seconds, 120u);
}

TEST(MdnsProtocol, ManyAddressesAreSpreadOverPacketsThatFit) {
  PeerId me = peer(2);
  std::vector<Multiaddr> addresses;
  // Forty TXT records, each with a full peer id in its text, come to more than one packet of
  // MAX_PACKET_SIZE can hold, which forces build_responses to split.
  for (int i = 1; i <= 40; ++i) addresses.push_back(with_peer("/ip4/10.0.1." + std::to_string(i) + "/udp/4001/quic-v1", me));
  auto packets = build_responses("instance", addresses, 60);
  ASSERT_GT(packets.size(), 1u);
  std::vector<Multiaddr> seen;
  for (auto& packet : packets) {
    EXPECT_LE(packet.size(), MAX_PACKET_SIZE);
    // The reader strips the peer id, so it is put back before comparing with the input. Each
    // packet is read by itself, which also shows that each one repeats the PTR answer: without it,
    // its TXT records would be ignored.
    for (auto& a : read_announced_addresses(parse(packet))) seen.push_back(a.address.with(P2p{me}));
  }
  // Equality in order shows that no address is lost, doubled or moved where one packet ends and
  // the next begins.
  EXPECT_EQ(seen, addresses);
}

TEST(MdnsProtocol, NothingToAnnounceMeansNoResponse) {
  EXPECT_TRUE(build_responses("instance", {}, 120).empty());
  // A TXT string is at most 255 bytes: an address that long is left out.
  std::string long_dns = "/dns4/" + std::string(240, 'a') + ".example/udp/1/quic-v1";
  // The address is 268 characters long even before the peer suffix and the key, so it is skipped.
  // As it was the sole address, no packet is left to send.
  EXPECT_TRUE(build_responses("instance", {with_peer(long_dns, peer(3))}, 120).empty());
}

TEST(MdnsProtocol, RecognisesPeerQueries) {
  struct Case {
    const char* name;
    DnsQuestion question;
    uint16_t flags;
    bool expected;
  };
  // Each row changes one or two properties of an accepted question. The last row has a matching
  // question but the response flag set, which must outweigh it.
  std::vector<Case> cases = {
      {"PTR", {"_p2p._udp.local", dns_type::PTR, CLASS_IN, false}, 0, true},
      {"ANY type, unicast response asked", {"_p2p._udp.local", dns_type::ANY, CLASS_IN, true}, 0, true},
      {"ANY class, upper case", {"_P2P._UDP.local", dns_type::PTR, CLASS_ANY, false}, 0, true},
      {"another service", {"_http._tcp.local", dns_type::PTR, CLASS_IN, false}, 0, false},
      {"address question", {"_p2p._udp.local", dns_type::A, CLASS_IN, false}, 0, false},
      {"a response", {"_p2p._udp.local", dns_type::PTR, CLASS_IN, false}, FLAG_RESPONSE, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsMessage m;
    m.flags = c.flags;
    m.questions.push_back(c.question);
    EXPECT_EQ(is_peer_query(m), c.expected);
  }
}

TEST(MdnsProtocol, ReadsTheResponseOfARealJsPeer) {
  // Captured from js-libp2p (@libp2p/mdns 11.0.47) in a network namespace: PTR and TXT records all in
  // the answer section, no compression, a loopback and an interface address.
  std::ifstream file(MDNS_FUZZ_CORPUS_DIR "/js_response.bin", std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration. A file that cannot be opened gives an empty vector, which the next line reports.
  std::vector<uint8_t> wire((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(wire.empty());
  auto announced = read_announced_addresses(parse(wire));
  // With the TXT records in the answer section, these two pairs would be missed if just the
  // additional records were read.
  ASSERT_EQ(announced.size(), 2u);
  auto js = PeerId::from_base58("12D3KooWQBZi5NQ6TWWjJ77adHRD2uit34QSimkywfFsziZ3RDiH");
  ASSERT_TRUE(js);
  EXPECT_EQ(announced[0].peer, *js);
  EXPECT_EQ(announced[0].address, addr("/ip4/127.0.0.1/udp/42106/quic-v1"));
  EXPECT_EQ(announced[1].address, addr("/ip4/10.213.1.1/udp/42106/quic-v1"));
  EXPECT_EQ(announced[1].ttl_seconds, 120u);
}

TEST(MdnsProtocol, SkipsWhatDoesNotAnnounceAPeer) {
  PeerId a = peer(4);
  PeerId b = peer(5);
  auto txt = [](const std::string& owner, std::vector<std::string> strings, uint32_t ttl = 120) {
    return DnsRecord{owner, dns_type::TXT, CLASS_IN, false, ttl, TxtData{std::move(strings)}};
  };
  DnsMessage m;
  m.flags = FLAG_RESPONSE;
  // The PTR target is spelled "One" while the TXT owner below is "one", so the records match just
  // when case is ignored.
  m.answers.push_back({"_p2p._udp.local", dns_type::PTR, CLASS_IN, false, 120, PtrData{"One._p2p._udp.local"}});
  m.answers.push_back(txt("one._p2p._udp.local",
                          {"dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + a.to_base58(),  // taken
                           "dnsaddr=/ip4/10.0.0.2/udp/1/quic-v1",                       // names no peer
                           "dnsaddr=/ip4/300.0.0.1/udp/1/quic-v1/p2p/" + a.to_base58(),  // does not parse
                           "other=/ip4/10.0.0.3/udp/1/quic-v1/p2p/" + a.to_base58(),    // another key
                           "DNSADDR=/ip4/10.0.0.4/udp/1/quic-v1/p2p/" + b.to_base58()}));  // keys ignore case
  // The same pair again with a longer time-to-live, in the additional section.
  m.additionals.push_back(txt("one._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + a.to_base58()}, 300));
  // A TXT record that no PTR points at.
  m.additionals.push_back(txt("two._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.5/udp/1/quic-v1/p2p/" + a.to_base58()}));

  auto announced = read_announced_addresses(m);
  // Of the six strings under "one", two distinct pairs remain: the first string, whose repeat
  // raises its time-to-live from 120 to 300, and the one with the upper-case key.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].peer, a);
  EXPECT_EQ(announced[0].address, addr("/ip4/10.0.0.1/udp/1/quic-v1"));
  EXPECT_EQ(announced[0].ttl_seconds, 300u);
  EXPECT_EQ(announced[1].peer, b);

  DnsMessage no_ptr = m;
  // The first answer is the PTR record. Without it no instance name is known, so even well-formed
  // TXT strings are ignored.
  no_ptr.answers.erase(no_ptr.answers.begin());
  EXPECT_TRUE(read_announced_addresses(no_ptr).empty());
  DnsMessage query = m;
  // Clearing the flags turns the same records into a query, which announces nothing.
  query.flags = 0;
  EXPECT_TRUE(read_announced_addresses(query).empty());
}

TEST(MdnsProtocol, AnnouncesTheListenAddressesOfEachInterface) {
  PeerId me = peer(6);
  // The list mixes addresses of several interfaces, loopback, IPv6, the unspecified address and
  // one that carries another peer's id. That foreign id must be replaced by the local one, as each
  // expected text is completed with `me`.
  std::vector<Multiaddr> listen = {addr("/ip4/10.0.0.1/udp/4001/quic-v1"), addr("/ip4/192.168.1.5/udp/4001/quic-v1"),
                                   addr("/ip4/127.0.0.1/udp/4001/quic-v1"), addr("/ip6/::1/udp/4001/quic-v1"),
                                   addr("/ip4/0.0.0.0/udp/5000/quic-v1"),
                                   with_peer("/ip4/10.0.0.1/udp/4002/quic-v1", peer(7))};
  struct Case {
    const char* name;
    std::vector<Ip4Address> interface_addresses;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"one address",
       {{10, 0, 0, 1}},
       {"/ip4/10.0.0.1/udp/4001/quic-v1", "/ip4/10.0.0.1/udp/5000/quic-v1", "/ip4/10.0.0.1/udp/4002/quic-v1"}},
      {"two addresses",
       {{192, 168, 1, 5}, {10, 0, 0, 9}},
       {"/ip4/192.168.1.5/udp/4001/quic-v1", "/ip4/192.168.1.5/udp/5000/quic-v1", "/ip4/10.0.0.9/udp/5000/quic-v1"}},
      {"no listen address here", {{172, 16, 0, 1}}, {"/ip4/172.16.0.1/udp/5000/quic-v1"}},
      {"no interface address", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Multiaddr> expected;
    for (auto& text : c.expected) expected.push_back(with_peer(text, me));
    EXPECT_EQ(addresses_for_interface(listen, c.interface_addresses, me), expected);
  }
}

}  // namespace
}  // namespace netstack::mdns
