/*
 * Checks peer ids against known key and text pairs, then parsing failures, ordering, hashing and a
 * freshly generated key. The failure tests are tables that pair one damaged input with the exact
 * PeerIdError expected, so they also pin the order in which from_bytes makes its checks.
 */
#include "netstack/identity/peer_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "netstack/identity/test_hex.h"

namespace netstack {
namespace {

using test::array_from_hex;
using test::from_hex;

// public_key is 64 hex digits; peer_id is the base58 text expected for it.
struct KeyVector {
  const char* name;
  const char* public_key;
  const char* peer_id;
};

const KeyVector KEY_VECTORS[] = {
    // The Ed25519 certificate vector of the libp2p TLS specification carries this host key.
    {"libp2p TLS vector", "a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b9",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
    {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"},
    {"RFC 8032 test 2 key", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "12D3KooWDwTirQce1RRKnasT5fPVFgzXCy6SiRgSwrwPGLC7zE91"},
    {"RFC 8032 test 3 key", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "12D3KooWSoKFn4y7TtC1chE8CRkXdPZZfkjfNbTSUK5rjjp4oPHn"},
};

// A sha2-256 peer id (the ECDSA vector of the libp2p TLS specification).
constexpr const char* SHA256_PEER_ID = "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE";

// Runs each vector both ways: the built bytes must be the header 00 24, the prefix 08 01 12 20 and
// the key, and the parsed text must give back the same id and key.
TEST(PeerId, Ed25519KeysGiveKnownIds) {
  for (const auto& v : KEY_VECTORS) {
    SCOPED_TRACE(v.name);
    const auto key = array_from_hex<32>(v.public_key);
    const PeerId id = PeerId::from_public_key(key);
    EXPECT_EQ(id.to_base58(), v.peer_id);
    EXPECT_EQ(id.multihash_code(), 0u);
    EXPECT_EQ(id.digest().size(), 36u);
    auto expected_bytes = from_hex("002408011220");
    expected_bytes.insert(expected_bytes.end(), key.begin(), key.end());
    EXPECT_EQ(id.bytes(), expected_bytes);

    auto parsed = PeerId::from_base58(v.peer_id);
    ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(parsed->ed25519_public_key(), key);
  }
}

TEST(PeerId, ParsesSha256Ids) {
  auto id = PeerId::from_base58(SHA256_PEER_ID);
  ASSERT_TRUE(id.has_value()) << describe(id.error());
  EXPECT_EQ(id->multihash_code(), 0x12u);
  EXPECT_EQ(id->digest().size(), 32u);
  EXPECT_EQ(id->to_base58(), SHA256_PEER_ID);
  EXPECT_FALSE(id->ed25519_public_key().has_value());
}

// Both inputs are valid identity multihashes, so parsing succeeds and only the key lookup
// declines. The first has 0x25 = 37 digest bytes, 4 of prefix and 33 of key, against the 36 that
// ed25519_public_key needs; the second has 2.
TEST(PeerId, IdentityIdsOfOtherKeysCarryNoEd25519Key) {
  struct Case {
    const char* name;
    const char* multihash;
  };
  const Case cases[] = {
      // secp256k1 key type (2) with a 33-byte compressed key.
      {"secp256k1 key", "002508021221020000000000000000000000000000000000000000000000000000000000000000"},
      {"short inline digest", "0002abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::from_bytes(from_hex(c.multihash));
    ASSERT_TRUE(id.has_value()) << describe(id.error());
    EXPECT_FALSE(id->ed25519_public_key().has_value());
  }
}

TEST(PeerId, RejectsMalformedIds) {
  const auto key = from_hex(KEY_VECTORS[0].public_key);
  auto ed25519_id = from_hex("002408011220");
  ed25519_id.insert(ed25519_id.end(), key.begin(), key.end());
  const std::vector<uint8_t> truncated(ed25519_id.begin(), ed25519_id.end() - 1);
  auto extended = ed25519_id;
  extended.push_back(0);
  // 0x2b is 43, one over the inline limit, and all 43 bytes are present, so the length is the only
  // thing wrong.
  auto long_identity = from_hex("002b");
  long_identity.resize(2 + 43, 0x11);
  auto short_sha256 = from_hex("121f");
  short_sha256.resize(2 + 31, 0x22);
  // Length 0x20 = 32 would suit sha2-256, so only the code 0x13 is refused.
  auto other_hash = from_hex("1320");
  other_hash.resize(2 + 32, 0x33);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    PeerIdError error;
  };
  // 80 sets the continuation bit with no byte after it, so it is unfinished; 80 00 spells zero in
  // two bytes where one would do, so it is malformed.
  const Case cases[] = {
      {"empty", {}, PeerIdError::Empty},
      {"code without length", {0x00}, PeerIdError::TruncatedLength},
      {"unfinished code varint", {0x80}, PeerIdError::TruncatedCode},
      {"non-minimal code varint", {0x80, 0x00, 0x00}, PeerIdError::MalformedCode},
      {"digest one byte short", truncated, PeerIdError::TruncatedDigest},
      {"byte after the digest", extended, PeerIdError::TrailingBytes},
      {"identity digest over 42 bytes", long_identity, PeerIdError::IdentityTooLong},
      {"short sha2-256 digest", short_sha256, PeerIdError::WrongSha256Length},
      {"sha2-512 code", other_hash, PeerIdError::UnsupportedCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::from_bytes(c.bytes);
    // The ASSERT form leaves the test here, because error() below has a meaning only for a failed
    // parse.
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(PeerId, RejectsMalformedText) {
  const std::string good = KEY_VECTORS[0].peer_id;
  struct Case {
    const char* name;
    std::string text;
    PeerIdError error;
  };
  // The bytes of this id begin 00 24 08. One digit fewer divides the number after the leading zero
  // byte by 58, giving 00 9f 08, whose length varint is 0x1f + (8 << 7) = 1055, over 42. An added
  // "1", the digit zero, multiplies it by 58, giving 00 08 29: a length of 8 with 37 bytes behind
  // it.
  const Case cases[] = {
      {"empty", "", PeerIdError::InvalidBase58},
      {"leading space", " " + good, PeerIdError::InvalidBase58},
      {"trailing line feed", good + "\n", PeerIdError::InvalidBase58},
      {"zero digit", "12D3KooW0", PeerIdError::InvalidBase58},
      // Dropping or adding a digit rescales the whole number, so the multihash header no longer fits.
      {"a character short", good.substr(0, good.size() - 1),
       PeerIdError::IdentityTooLong},
      {"a character too many", good + "1", PeerIdError::TrailingBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = PeerId::from_base58(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(PeerId, OrdersByCodeThenDigestLengthThenDigestBytes) {
  auto id = [](const char* hex) {
    auto parsed = PeerId::from_bytes(from_hex(hex));
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
  };
  const PeerId low_key = PeerId::from_public_key(array_from_hex<32>(
      "7f00000000000000000000000000000000000000000000000000000000000000"));
  const PeerId high_key = PeerId::from_public_key(array_from_hex<32>(
      "8000000000000000000000000000000000000000000000000000000000000000"));
  const PeerId sha256 = *PeerId::from_base58(SHA256_PEER_ID);

  struct Case {
    const char* name;
    PeerId smaller;
    PeerId larger;
  };
  // In the last pair the second digest byte decides, 00 against 01, so the larger final byte of
  // the smaller id does not count.
  const Case cases[] = {
      // Key bytes compare as unsigned: 0x7f < 0x80.
      {"Ed25519 ids follow the key bytes", low_key, high_key},
      {"identity code sorts before sha2-256", high_key, sha256},
      {"shorter digest first, whatever its bytes", id("0002ffff"), id("0003000000")},
      {"same length: first differing byte", id("0003000001"), id("0003000100")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_TRUE(c.larger > c.smaller);
    EXPECT_NE(c.smaller, c.larger);
    EXPECT_EQ(c.smaller <=> c.smaller, std::strong_ordering::equal);
  }
}

TEST(PeerId, EqualIdsHashEqual) {
  const PeerId a = PeerId::from_public_key(array_from_hex<32>(KEY_VECTORS[0].public_key));
  const PeerId b = *PeerId::from_base58(KEY_VECTORS[0].peer_id);
  const PeerId c = PeerId::from_public_key(array_from_hex<32>(KEY_VECTORS[1].public_key));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<PeerId>{}(a), std::hash<PeerId>{}(b));
  // a and b are the same id reached by two routes, so the set keeps one of them plus c.
  const std::unordered_set<PeerId> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(b));
}

TEST(PeerId, KeypairIdMatchesItsPublicKey) {
  const Keypair keypair = Keypair::generate();
  const PeerId id = PeerId::from_public_key(keypair.public_key());
  // The six bytes before the key are the same for each Ed25519 id, which fixes these first eight
  // characters.
  EXPECT_EQ(id.to_base58().substr(0, 8), "12D3KooW");
  EXPECT_EQ(id.ed25519_public_key(), keypair.public_key());
}

}  // namespace
}  // namespace netstack
