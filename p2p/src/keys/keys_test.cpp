/*
 * Checks the key functions against a published Ed25519 vector, then by properties that must hold
 * for random keys. One seed is followed to its public key, group id and peer id and back to its
 * text. The rejection tables compare the displayed message, so they pin both the cause and the
 * wording.
 */
#include "p2p/src/keys/keys.h"

#include <gtest/gtest.h>

#include "netstack/identity/peer_id.h"
#include "netstack/identity/test_hex.h"

namespace p2p {
namespace {

using netstack::test::array_from_hex;

// RFC 8032 section 7.1 test 1: the seed as secret text, and what it must derive.
constexpr const char* SECRET_TEXT = "nWSoux/7AwI3kUk3hinbuRVEtIq9SegIoFbuGrcba2J";
// The same public key in hex and in base64, so that the derivation and the text encoding are
// checked independently.
constexpr const char* PUBLIC_KEY_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* PUBLIC_KEY_TEXT = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr const char* PEER_ID = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
// RFC 8032 test 2 seed.
constexpr const char* OTHER_SECRET_TEXT = "TM1Okwy/wxatoaCY1THAZ3sYKA83v6Bn8lp31Q+1rly";

constexpr const char* SECRET_KEY_ERROR = "Key decoding error: failed to parse Ed25519 secret key";
constexpr const char* PUBLIC_KEY_ERROR = "Key decoding error: failed to parse Ed25519 public key";

// The last check closes the circle: the keypair must give back the very text it was read from.
TEST(Keys, SecretTextGivesTheRfc8032Keypair) {
  auto keypair = keypair_from_secret_text(SECRET_TEXT);
  ASSERT_TRUE(keypair.has_value()) << describe(keypair.error());
  EXPECT_EQ(keypair->public_key(), array_from_hex<32>(PUBLIC_KEY_HEX));
  EXPECT_EQ(public_key_text(keypair->public_key()), PUBLIC_KEY_TEXT);
  EXPECT_EQ(group_id_of(*keypair), PUBLIC_KEY_TEXT);
  EXPECT_EQ(netstack::PeerId::from_public_key(keypair->public_key()).to_base58(), PEER_ID);
  EXPECT_EQ(secret_text(*keypair), SECRET_TEXT);
}

// Separates texts that are not strict base64 from texts that decode but have the wrong length.
TEST(Keys, BadSecretTextsAreRejected) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string base64_character_error(describe(Base64Error::InvalidCharacter));
  // 43 characters carry 258 bits for 256 bits of key, so the last character has two unused bits;
  // ending in B instead of A sets one. Two more characters make 45, and a remainder of 1 after
  // division by 4 cannot encode whole bytes. The empty text decodes to no bytes and therefore gets
  // the key length message.
  const Case cases[] = {
      {"trailing padding", std::string(SECRET_TEXT) + "=", base64_character_error},
      {"trailing line feed", std::string(SECRET_TEXT) + "\n", base64_character_error},
      {"leading space", std::string(" ") + SECRET_TEXT, base64_character_error},
      {"URL-safe alphabet", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", base64_character_error},
      {"non-zero unused bits", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B",
       std::string(describe(Base64Error::NonZeroTrailingBits))},
      {"impossible length", std::string(SECRET_TEXT) + "AA", std::string(describe(Base64Error::InvalidLength))},
      {"31 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw", SECRET_KEY_ERROR},
      {"33 bytes", "AQRYRVXBPfjTQocPLR3CIXHACbENIsuCZDuyOC9iQpZo", SECRET_KEY_ERROR},
      {"empty", "", SECRET_KEY_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keypair = keypair_from_secret_text(c.text);
    ASSERT_FALSE(keypair.has_value());
    EXPECT_EQ(describe(keypair.error()), c.error);
  }
}

// The group id depends on nothing but the secret: equal secrets agree and different ones do not.
TEST(Keys, GroupIdsFollowTheGroupSecret) {
  const auto first = keypair_from_secret_text(SECRET_TEXT);
  const auto again = keypair_from_secret_text(SECRET_TEXT);
  const auto other = keypair_from_secret_text(OTHER_SECRET_TEXT);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(group_id_of(*first), group_id_of(*again));
  EXPECT_NE(group_id_of(*first), group_id_of(*other));
  // 256 bits at 6 per character round up to 43, with no padding.
  EXPECT_EQ(group_id_of(*other).size(), 43u);
}

TEST(Keys, GeneratedIdentitiesDiffer) {
  const auto a = generate_identity_keypair();
  const auto b = generate_identity_keypair();
  EXPECT_NE(netstack::PeerId::from_public_key(a.public_key()), netstack::PeerId::from_public_key(b.public_key()));
}

// Twenty fresh keys vary the encoded characters, which one fixed vector could not do.
TEST(Keys, PublicKeyTextReadsBack) {
  for (int i = 0; i < 20; ++i) {
    const auto key = generate_identity_keypair().public_key();
    const std::string text = public_key_text(key);
    EXPECT_EQ(text.size(), 43u);
    auto parsed = public_key_from_text(text);
    ASSERT_TRUE(parsed.has_value()) << describe(parsed.error());
    EXPECT_EQ(*parsed, key);
  }
}

// The first row stops at base64 and the next two at the length check. The last has the right
// length, so only the curve check can refuse it.
TEST(Keys, BadPublicKeyTextsAreRejected) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"trailing padding", std::string(PUBLIC_KEY_TEXT) + "=", std::string(describe(Base64Error::InvalidCharacter))},
      {"31 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw", PUBLIC_KEY_ERROR},
      {"33 bytes", "AQRYRVXBPfjTQocPLR3CIXHACbENIsuCZDuyOC9iQpZo", PUBLIC_KEY_ERROR},
      {"y = 2, not a curve point", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", PUBLIC_KEY_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = public_key_from_text(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(describe(key.error()), c.error);
  }
}

// The assignment goes through the conversion operator, so it covers get() as well.
TEST(Keys, DefaultListenAddress) {
  const netstack::Multiaddr address = DEFAULT_LISTEN_ADDRESS;
  EXPECT_EQ(address.to_string(), "/ip4/0.0.0.0/udp/0/quic-v1");
  // Comparing components shows that the text was parsed into the intended protocols, not merely
  // stored.
  const std::vector<netstack::Protocol> expected{netstack::Ip4{{0, 0, 0, 0}}, netstack::Udp{0}, netstack::QuicV1{}};
  EXPECT_EQ(address.components(), expected);
}

}  // namespace
}  // namespace p2p
