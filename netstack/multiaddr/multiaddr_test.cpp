/*
 * Checks the address parsers and writers against tables of input and expected outcome. Known
 * addresses go through text and bytes in both directions, alternative spellings must come out in
 * canonical form, and bad input must fail with its exact error kind, not merely fail. The
 * remaining tests cover the trailing peer id, equality and hashing. The tests share only one
 * constant, so they can run in any order.
 */
#include "netstack/multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "netstack/identity/test_hex.h"

namespace netstack {
namespace {

using test::from_hex;

// Its binary form is 38 bytes long, which is the length byte 26 in the table below.
constexpr const char* ED25519_PEER_ID = "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";

// The hex column is the independent reference: without it, an encoder and decoder that shared the
// same mistake would still agree with each other. The text column must already be canonical,
// because to_string is compared with it directly.
TEST(Multiaddr, TextAndBinaryFormsOfKnownAddresses) {
  struct Case {
    const char* text;
    const char* hex;  // computed independently from the multiaddr and multicodec tables
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/udp/0/quic-v1", "040000000091020000cd03"},
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/udp/4242/quic-v1", "290000000000000000000000000000000191021092cd03"},
      {"/ip6/fe80::1:2/udp/65535/quic-v1", "29fe8000000000000000000000000100029102ffffcd03"},
      {"/ip6/::ffff:192.0.2.1/tcp/80", "2900000000000000000000ffffc0000201060050"},
      {"/dns/example.com/tcp/443", "350b6578616d706c652e636f6d0601bb"},
      {"/dns4/localhost/udp/1/quic-v1", "36096c6f63616c686f737491020001cd03"},
      {"/dns6/host.example/tcp/1", "370c686f73742e6578616d706c65060001"},
      {"/ip4/192.168.1.5/udp/51000/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv",
       "04c0a801059102c738cd03a50326002408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9"},
      {"/p2p/QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE",
       "a503221220ff6411214402e7c0b3dd3b1095b53b4eb2202f7fd3e84df88268a531b0a61a1d"},
  };
  for (const auto& c : cases) {
    // Adds the row to every failure message inside the loop, which would otherwise not tell which
    // row failed.
    SCOPED_TRACE(c.text);
    auto parsed = Multiaddr::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
    EXPECT_EQ(parsed->to_string(), c.text);
    EXPECT_EQ(parsed->to_bytes(), from_hex(c.hex));

    auto decoded = Multiaddr::from_bytes(from_hex(c.hex));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    // Compares the decoded components with the parsed ones, so both parsers must build the same
    // list and not just print alike.
    EXPECT_EQ(*decoded, *parsed);
  }
}

TEST(Multiaddr, ComponentsCarryTheParsedValues) {
  auto address = Multiaddr::parse(std::string("/ip4/10.1.2.3/udp/4433/quic-v1/p2p/") + ED25519_PEER_ID);
  ASSERT_TRUE(address.has_value()) << describe(address.error());
  // Built by hand, so this checks the stored types, values and order without going through
  // to_string or to_bytes.
  const std::vector<Protocol> expected{Ip4{{10, 1, 2, 3}}, Udp{4433}, QuicV1{},
                                       P2p{*PeerId::from_base58(ED25519_PEER_ID)}};
  EXPECT_EQ(address->components(), expected);
}

TEST(Multiaddr, AcceptsAlternativeSpellings) {
  struct Case {
    const char* name;
    std::string text;
    std::string canonical;
  };
  const Case cases[] = {
      {"trailing slash", "/ip4/1.2.3.4/udp/5/", "/ip4/1.2.3.4/udp/5"},
      {"uncompressed ip6", "/ip6/0:0:0:0:0:0:0:1/udp/1", "/ip6/::1/udp/1"},
      {"upper-case ip6", "/ip6/2001:DB8::A/tcp/1", "/ip6/2001:db8::a/tcp/1"},
      {"ipfs is the old name of p2p", std::string("/ipfs/") + ED25519_PEER_ID, std::string("/p2p/") + ED25519_PEER_ID},
      {"port 0", "/udp/0", "/udp/0"},
      // RFC 5952 text for ip6, whatever spelling came in.
      {"ip6 all zeros", "/ip6/0:0:0:0:0:0:0:0", "/ip6/::"},
      {"ip6 zeros at the end", "/ip6/1:0:0:0:0:0:0:0", "/ip6/1::"},
      {"ip6 leading zeros in groups", "/ip6/2001:0db8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1"},
      {"ip6 single zero group stays", "/ip6/2001:db8:0:1:1:1:1:1", "/ip6/2001:db8:0:1:1:1:1:1"},
      {"ip6 longest zero run wins", "/ip6/2001:0:0:1:0:0:0:1", "/ip6/2001:0:0:1::1"},
      {"ip6 first of equal runs wins", "/ip6/2001:db8:0:0:1:0:0:1", "/ip6/2001:db8::1:0:0:1"},
      {"ip6 low groups are not dotted", "/ip6/::1:2", "/ip6/::1:2"},
      {"ip6 IPv4-compatible input", "/ip6/::1.2.3.4", "/ip6/::102:304"},
      {"ip6 IPv4-mapped stays dotted", "/ip6/::FFFF:0102:0304", "/ip6/::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Multiaddr::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
    // Checks the output only; that these spellings also compare equal is left to EqualityAndHash.
    EXPECT_EQ(parsed->to_string(), c.canonical);
  }
}

TEST(Multiaddr, TextParseErrorsReportTheKind) {
  struct Case {
    const char* name;
    std::string text;
    MultiaddrError error;
  };
  const Case cases[] = {
      {"empty", "", MultiaddrError::Empty},
      {"no leading slash", "ip4/1.2.3.4", MultiaddrError::MissingLeadingSlash},
      {"only a slash", "/", MultiaddrError::EmptyProtocolName},
      {"double slash", "/ip4/1.2.3.4//udp/1", MultiaddrError::EmptyProtocolName},
      {"two trailing slashes", "/ip4/1.2.3.4//", MultiaddrError::EmptyProtocolName},
      {"unknown protocol", "/ip4/1.2.3.4/sctp/5", MultiaddrError::UnknownProtocol},
      {"draft QUIC", "/ip4/1.2.3.4/udp/5/quic", MultiaddrError::UnknownProtocol},
      {"trailing garbage after quic-v1", "/ip4/1.2.3.4/udp/5/quic-v1x", MultiaddrError::UnknownProtocol},
      {"trailing component name", "/ip4/1.2.3.4/udp/5/quic-v1/garbage", MultiaddrError::UnknownProtocol},
      {"protocol name case", "/IP4/1.2.3.4", MultiaddrError::UnknownProtocol},
      {"missing value at the end", "/ip4/1.2.3.4/udp", MultiaddrError::MissingValue},
      {"missing value before a slash", "/ip4//udp/1", MultiaddrError::MissingValue},
      {"missing value with trailing slash", "/ip4/", MultiaddrError::MissingValue},
      {"missing p2p value", "/p2p", MultiaddrError::MissingValue},
      {"ip4 with three parts", "/ip4/1.2.3", MultiaddrError::InvalidIp4},
      {"ip4 part over 255", "/ip4/1.2.3.256", MultiaddrError::InvalidIp4},
      {"ip4 with trailing text", "/ip4/1.2.3.4x", MultiaddrError::InvalidIp4},
      {"ip4 with leading zero", "/ip4/01.2.3.4", MultiaddrError::InvalidIp4},
      {"ip4 with NUL inside", std::string("/ip4/1.2.3.4\0x", 14), MultiaddrError::InvalidIp4},
      {"ip4 address in ip6", "/ip6/1.2.3.4", MultiaddrError::InvalidIp6},
      {"ip6 with two gaps", "/ip6/1::2::3", MultiaddrError::InvalidIp6},
      {"ip6 with zone", "/ip6/fe80::1%eth0", MultiaddrError::InvalidIp6},
      {"port over 65535", "/udp/65536", MultiaddrError::InvalidPort},
      {"negative port", "/tcp/-1", MultiaddrError::InvalidPort},
      {"port with plus sign", "/tcp/+1", MultiaddrError::InvalidPort},
      {"port with leading zero", "/udp/080", MultiaddrError::InvalidPort},
      {"port with letters", "/udp/12ab", MultiaddrError::InvalidPort},
      {"port with six digits", "/udp/000001", MultiaddrError::InvalidPort},
      {"dns name of 256 bytes", "/dns/" + std::string(256, 'a'), MultiaddrError::InvalidDnsName},
      {"dns name not UTF-8", "/dns4/a\xff", MultiaddrError::InvalidDnsName},
      {"bad peer id", "/p2p/12D3KooW0", MultiaddrError::InvalidPeerId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Multiaddr::parse(c.text);
    // ASSERT leaves the whole test at the first row that parses by mistake, so later rows do not
    // run. The message prints what the parser made of the input.
    ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Multiaddr, BinaryParseErrorsReportTheKind) {
  // Writes the length as a single byte, which is a valid varint only for names shorter than 128
  // bytes.
  auto with_name = [](uint8_t code, std::string_view name) {
    std::vector<uint8_t> bytes{code, static_cast<uint8_t>(name.size())};
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    MultiaddrError error;
  };
  // The bytes 84, 8403 and 8400 separate three errors: an unfinished varint, a complete one whose
  // value 388 is not a known code, and one padded with a needless zero byte. In the same way 8100
  // is length 1 written in two bytes. Adjacent literals such as "047f000001" "07" join into one
  // string and mark where the valid component ends.
  const Case cases[] = {
      {"empty", {}, MultiaddrError::Empty},
      {"unfinished code", from_hex("84"), MultiaddrError::TruncatedCode},
      {"unknown complete code", from_hex("8403"), MultiaddrError::UnknownProtocolCode},
      {"draft QUIC code", from_hex("cc03"), MultiaddrError::UnknownProtocolCode},
      {"non-minimal code", from_hex("8400"), MultiaddrError::MalformedCode},
      {"unknown code after a valid component", from_hex("047f000001" "07"), MultiaddrError::UnknownProtocolCode},
      {"trailing unfinished code", from_hex("047f000001" "91"), MultiaddrError::TruncatedCode},
      {"ip4 short", from_hex("047f0000"), MultiaddrError::TruncatedValue},
      {"ip6 short", from_hex("29000000000000000000000000000000"), MultiaddrError::TruncatedValue},
      {"udp short", from_hex("910201"), MultiaddrError::TruncatedValue},
      {"tcp without value", from_hex("06"), MultiaddrError::TruncatedValue},
      {"dns without length", from_hex("35"), MultiaddrError::TruncatedValue},
      {"dns name short", from_hex("35056162"), MultiaddrError::TruncatedValue},
      {"dns length not minimal", from_hex("35810061"), MultiaddrError::MalformedValueLength},
      {"empty dns name", from_hex("3500"), MultiaddrError::InvalidDnsName},
      {"dns name with slash", with_name(0x36, "a/b"), MultiaddrError::InvalidDnsName},
      {"dns name not UTF-8", with_name(0x37, "a\xc0\x80"), MultiaddrError::InvalidDnsName},
      {"p2p value short", from_hex("a5032600240801"), MultiaddrError::TruncatedValue},
      {"p2p value not a peer id", from_hex("a503027f00"), MultiaddrError::InvalidPeerId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Multiaddr::from_bytes(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Multiaddr, PeerIdSuffix) {
  const PeerId peer = *PeerId::from_base58(ED25519_PEER_ID);
  const Multiaddr base = *Multiaddr::parse("/ip4/10.0.0.1/udp/9/quic-v1");
  // Leaves `base` as it was, and the checks below still compare against it without a peer id.
  const Multiaddr full = base.with(P2p{peer});

  EXPECT_EQ(full.to_string(), std::string("/ip4/10.0.0.1/udp/9/quic-v1/p2p/") + ED25519_PEER_ID);
  EXPECT_EQ(full.peer_id(), peer);
  EXPECT_EQ(full.without_peer_id(), base);
  EXPECT_FALSE(base.peer_id().has_value());
  // Without a /p2p suffix the address comes back whole; nothing else is cut from its end.
  EXPECT_EQ(base.without_peer_id(), base);
  EXPECT_FALSE(Multiaddr().peer_id().has_value());
  // A /p2p component that is not the last one is not the address's peer.
  EXPECT_FALSE(full.with(Udp{1}).peer_id().has_value());
}

TEST(Multiaddr, EqualityAndHash) {
  const Multiaddr a = *Multiaddr::parse("/ip6/::1/udp/1/quic-v1");
  // Spelled differently on purpose: 0::0:1 expands to the same sixteen bytes as ::1, and the
  // trailing slash adds no component.
  const Multiaddr b = *Multiaddr::parse("/ip6/0::0:1/udp/1/quic-v1/");
  const Multiaddr c = *Multiaddr::parse("/ip6/::1/udp/2/quic-v1");
  const Multiaddr tcp = *Multiaddr::parse("/ip6/::1/tcp/1");
  const Multiaddr udp = *Multiaddr::parse("/ip6/::1/udp/1");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(tcp, udp);  // same port, different protocol
  // Only equal addresses are required to hash alike. Unequal ones may collide, so no test demands
  // different hashes.
  EXPECT_EQ(std::hash<Multiaddr>{}(a), std::hash<Multiaddr>{}(b));
  const std::unordered_set<Multiaddr> set{a, b, c, tcp, udp};
  // Five addresses go in and four remain, because `b` duplicates `a`.
  EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace netstack
