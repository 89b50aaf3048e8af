/*
 * Checks the encoders and parsers of the libp2p certificate extension against one another and
 * against hand-written bytes. Encoded values are parsed back and compared, and malformed ones must
 * give an empty result. The last test follows a generated host key through both layers, from the
 * DER pair to the protobuf key inside it, and then verifies the signature.
 */
#include "netstack/tls/signed_key.h"

#include <gtest/gtest.h>

#include "netstack/tls/der.h"

namespace netstack::tls {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SignedKeyTest, RoundTripsIncludingLongForms) {
  struct Case {
    const char* name;
    size_t key_size;
    size_t signature_size;
  };
  // 36/64: an Ed25519 host; 91/300 force one- and two-byte DER lengths.
  const Case cases[] = {{"ed25519 sizes", 36, 64}, {"long form", 91, 300}, {"empty fields", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key(c.key_size, 0xab);
    const Bytes signature(c.signature_size, 0xcd);
    // The 300-byte signature needs the length 82 01 2c, and the sequence around both fields holds
    // 93 + 304 = 397 bytes, length 82 01 8d. The empty row gives 30 04 04 00 04 00.
    const auto der = encode_signed_key(key, signature);
    auto parsed = parse_signed_key(der);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(Bytes(parsed->public_key.begin(), parsed->public_key.end()), key);
    EXPECT_EQ(Bytes(parsed->signature.begin(), parsed->signature.end()), signature);
  }
}

TEST(SignedKeyTest, RefusesMalformedDer) {
  struct Case {
    const char* name;
    Bytes der;
  };
  // DER allows a single encoding per length, so 81 04 and 82 00 04 are refused although both mean
  // 4. Eight ff bytes would wrap a 64-bit bounds check that adds the length to an offset.
  const Case cases[] = {
      {"empty", {}},
      {"not a sequence", {0x31, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"one field", {0x30, 0x02, 0x04, 0x00}},
      {"three fields", {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
      {"bit strings", {0x30, 0x04, 0x03, 0x00, 0x03, 0x00}},
      {"trailing byte", {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00}},
      {"length past the end", {0x30, 0x05, 0x04, 0x00, 0x04, 0x00}},
      {"inner length past the end", {0x30, 0x04, 0x04, 0x09, 0x04, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
      {"non-minimal long length", {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"leading zero length byte", {0x30, 0x82, 0x00, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"huge length", {0x30, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"high tag number", {0x1f, 0x81, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_signed_key(c.der).has_value());
  }
}

TEST(SignedKeyTest, PublicKeyProtobuf) {
  const Bytes key(32, 0x11);
  const auto encoded = encode_public_key(KeyType::Ed25519, key);
  ASSERT_EQ(encoded.size(), 36u);
  // A protobuf tag is field number * 8 + wire type: 08 is field 1 as a varint, 12 is field 2 as
  // bytes. Type 01 and length 20 (32) complete the 4 bytes before the key.
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), (Bytes{0x08, 0x01, 0x12, 0x20}));

  struct Case {
    const char* name;
    Bytes protobuf;
    std::optional<KeyType> type;  // nullopt: refused
    size_t data_size = 0;
  };
  // Fields are accepted in either order, though the encoder writes the type first. Type 4 is one
  // past Ecdsa, ff ff ff ff 0f is the length 4294967295, and 81 announces another varint byte that
  // never comes.
  const Case cases[] = {
      {"canonical", encoded, KeyType::Ed25519, 32},
      {"fields reversed", {0x12, 0x01, 0xaa, 0x08, 0x03}, KeyType::Ecdsa, 1},
      {"type missing", {0x12, 0x01, 0xaa}, std::nullopt},
      {"data missing", {0x08, 0x01}, std::nullopt},
      {"type twice", {0x08, 0x01, 0x08, 0x01, 0x12, 0x00}, std::nullopt},
      {"data twice", {0x08, 0x01, 0x12, 0x00, 0x12, 0x00}, std::nullopt},
      {"unknown field", {0x08, 0x01, 0x12, 0x00, 0x18, 0x01}, std::nullopt},
      {"unknown key type", {0x08, 0x04, 0x12, 0x00}, std::nullopt},
      {"data past the end", {0x08, 0x01, 0x12, 0x05, 0xaa}, std::nullopt},
      {"huge data length", {0x08, 0x01, 0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}, std::nullopt},
      {"truncated varint", {0x08, 0x81}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_public_key(c.protobuf);
    ASSERT_EQ(parsed.has_value(), c.type.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->type, *c.type);
      EXPECT_EQ(parsed->data.size(), c.data_size);
    }
  }
}

TEST(SignedKeyTest, ExtensionSignsPrefixAndKey) {
  const auto host = Keypair::generate();
  const Bytes spki{0x30, 0x03, 0x01, 0x02, 0x03};
  const auto extension = make_signed_key_extension(host, spki);
  auto parsed = parse_signed_key(extension);
  ASSERT_TRUE(parsed.has_value());
  auto key = parse_public_key(parsed->public_key);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->type, KeyType::Ed25519);
  const auto message = signed_message(spki);
  EXPECT_EQ(std::string(message.begin(), message.begin() + SIGNATURE_PREFIX.size()), SIGNATURE_PREFIX);
  EXPECT_TRUE(verify_signature(host.public_key(), message, parsed->signature));
  // The same signature must fail over the bare key bytes, which shows that the prefix is part of
  // what was signed.
  EXPECT_FALSE(verify_signature(host.public_key(), spki, parsed->signature));
}

}  // namespace
}  // namespace netstack::tls
