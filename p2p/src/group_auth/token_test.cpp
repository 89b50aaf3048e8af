/*
 * Tests the token's exact bytes, its signature and each way verification can fail, using the fixed
 * keys of token_test_keys.h. The first tests pin the output of token_bytes and create_signed_token
 * to known values. The VerifyToken fixture then holds one good token for identity A, and its tests
 * vary the token or the remote peer. signed_by produces correctly signed tokens with bad fields,
 * which is how the checks behind the signature are reached.
 */
#include "p2p/src/group_auth/token.h"
#include "p2p/src/keys/keys.h"

#include <gtest/gtest.h>

#include "p2p/src/codec/base64.h"
#include "p2p/src/group_auth/token_test_keys.h"

namespace p2p::group_auth {
namespace {

using netstack::PeerId;

// Returns a view into the string, so the string must outlive the use of the result.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Signs any token with `keypair` as create_signed_token would, whatever its fields hold.
SignedPeerGroupToken signed_by(const netstack::Keypair& keypair, PeerGroupToken token) {
  const auto message = token_bytes(token);
  EXPECT_TRUE(message.has_value());
  // value_or keeps the helper running after a failed expectation: the test is already marked as
  // failed, and an empty message is signed instead.
  const auto signature = keypair.sign(bytes_of(message.value_or("")));
  return {std::move(token), {signature.begin(), signature.end()}};
}

TEST(GroupToken, TextOfKeysAndTokenBytesMatchTheKnownVector) {
  const auto a = test::identity_a();
  EXPECT_EQ(public_key_text(a.public_key()), test::IDENTITY_A_TEXT);
  EXPECT_EQ(public_key_text(test::group().public_key()), test::GROUP_ID);

  const auto bytes = token_bytes({test::IDENTITY_A_TEXT, test::GROUP_ID});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, test::TOKEN_BYTES);
  // Each key text is 43 characters, the unpadded base64 of 32 bytes, so 2 * 43 plus 36 bytes of
  // fixed JSON gives 122.
  EXPECT_EQ(bytes->size(), 122u);
}

TEST(GroupToken, TokenBytesEscapeFieldsAndRefuseInvalidUtf8) {
  const auto escaped = token_bytes({"a\"\\/\n\x01\xC3\xA9", std::string("\0", 1)});
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, "{\"peer_public_key\":\"a\\\"\\\\/\\n\\u0001\xC3\xA9\",\"group_id\":\"\\u0000\"}");

  // The byte 0xFF occurs nowhere in valid UTF-8.
  const auto invalid = token_bytes({test::IDENTITY_A_TEXT, "\xFF"});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), TokenEncodingError::InvalidUtf8);
}

// Ed25519 signatures use no randomness, so the same key and message must give the same 64 bytes.
// That is what allows a comparison with a stored signature.
TEST(GroupToken, CreationIsDeterministicAndMatchesTheKnownSignature) {
  const auto a = test::identity_a();
  const auto g = test::group();
  const auto first = create_signed_token(a.public_key(), g, test::GROUP_ID);
  const auto second = create_signed_token(a.public_key(), g, test::GROUP_ID);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->token, (PeerGroupToken{test::IDENTITY_A_TEXT, test::GROUP_ID}));
  ASSERT_EQ(first->signature.size(), 64u);

  // Joins the bytes as decimal numbers with commas and no spaces, the form in which SIGNATURE_LIST
  // is written.
  std::string list;
  for (uint8_t b : first->signature) list += (list.empty() ? "" : ",") + std::to_string(b);
  EXPECT_EQ(list, test::SIGNATURE_LIST);

  // 0xC3 starts a two-byte UTF-8 sequence that is not completed here, so the error from
  // token_bytes has to come through create_signed_token.
  const auto refused = create_signed_token(a.public_key(), g, "\xC3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TokenEncodingError::InvalidUtf8);
}

TEST(GroupToken, ErrorTexts) {
  struct Case {
    TokenError error;
    std::string_view text;
  };
  const Case cases[] = {
      {TokenError::SignatureMismatch, "Signature does not match"},
      {TokenError::PeerIdMismatch, "Other party peer id does not match signed token content"},
      {TokenError::GroupIdMismatch, "Group id does not match signed token content"},
      {TokenError::DeserializationFailed, "Token deserialization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(c.error), c.text);
  }
}

// Verifies from the point of view of a member of the test group. The order of the fields matters:
// peer_a, peer_b and token_a are built from the keypairs, which must be declared above them.
class VerifyToken : public ::testing::Test {
 protected:
  rt::Expected<void, TokenError> verify(const SignedPeerGroupToken& token, const PeerId& remote) const {
    return verify_signed_token(test::GROUP_ID, group.public_key(), remote, token);
  }

  const netstack::Keypair a = test::identity_a();
  const netstack::Keypair b = test::identity_b();
  const netstack::Keypair group = test::group();
  const netstack::Keypair other_group = test::other_group();
  const PeerId peer_a = PeerId::from_public_key(a.public_key());
  const PeerId peer_b = PeerId::from_public_key(b.public_key());
  const SignedPeerGroupToken token_a = create_signed_token(a.public_key(), group, test::GROUP_ID).value();
};

TEST_F(VerifyToken, OwnGroupTokenOfTheConnectedPeerIsAccepted) {
  EXPECT_TRUE(verify(token_a, peer_a).has_value());
  // Shows that the remote peer is what selects the acceptable token: B's token passes on B's
  // connection, just as A's does on A's.
  const auto token_b = create_signed_token(b.public_key(), group, test::GROUP_ID).value();
  EXPECT_TRUE(verify(token_b, peer_b).has_value());
}

TEST_F(VerifyToken, ChecksRunInOrderAndTheFirstFailureDecides) {
  const std::string other_group_id = public_key_text(other_group.public_key());
  // The encoding is little-endian, so a first byte of 2 with zeros after it is the number 2.
  std::array<uint8_t, 32> off_curve{};
  off_curve[0] = 2;  // y = 2 has no x on the curve
  // 43 base64 characters carry 258 bits for a 256-bit key, leaving 2 unused bits at the end.
  // Changing the last character alters only those, so a lenient decoder would return the same key;
  // the strict one must refuse the text.
  std::string nonzero_low_bits = test::IDENTITY_A_TEXT;
  nonzero_low_bits.back() = 'p';  // 'o' ends in bits 00, 'p' in 01

  auto with_signature = [&](std::vector<uint8_t> signature) {
    SignedPeerGroupToken t = token_a;
    t.signature = std::move(signature);
    return t;
  };
  auto truncated = token_a.signature;
  truncated.pop_back();
  // The first 64 bytes are still a valid signature, so only the length check can reject this one.
  auto extended = token_a.signature;
  extended.push_back(0);
  auto flipped = token_a.signature;
  flipped[10] ^= 0x01;

  struct Case {
    const char* name;
    SignedPeerGroupToken token;
    PeerId remote;
    TokenError expected;
  };
  // Many cases break two things at once or sign a bad field properly, to prove the order of the
  // checks. For example, a key text with a trailing "=" gives SignatureMismatch under the old
  // signature, but DeserializationFailed once the group has signed it. Moving a check in
  // verify_signed_token changes the expected error of such a case.
  const Case cases[] = {
      {"signed by another group, own group id", signed_by(other_group, {test::IDENTITY_A_TEXT, test::GROUP_ID}), peer_a,
       TokenError::SignatureMismatch},
      {"another group's own token: never the group id text",
       create_signed_token(a.public_key(), other_group, other_group_id).value(), peer_a, TokenError::SignatureMismatch},
      {"signature of 63 bytes", with_signature(truncated), peer_a, TokenError::SignatureMismatch},
      {"signature of 65 bytes", with_signature(extended), peer_a, TokenError::SignatureMismatch},
      {"empty signature", with_signature({}), peer_a, TokenError::SignatureMismatch},
      {"one signature bit changed", with_signature(flipped), peer_a, TokenError::SignatureMismatch},
      {"field changed after signing", SignedPeerGroupToken{{test::IDENTITY_A_TEXT, test::GROUP_ID + "x"}, token_a.signature},
       peer_a, TokenError::SignatureMismatch},
      {"field not UTF-8 is decided before the signature",
       SignedPeerGroupToken{{test::IDENTITY_A_TEXT, "\xFF"}, token_a.signature}, peer_a,
       TokenError::DeserializationFailed},
      {"bad key under a bad signature is a signature mismatch",
       SignedPeerGroupToken{{test::IDENTITY_A_TEXT + "=", test::GROUP_ID}, token_a.signature}, peer_a,
       TokenError::SignatureMismatch},
      {"validly signed key with trailing =", signed_by(group, {test::IDENTITY_A_TEXT + "=", test::GROUP_ID}), peer_a,
       TokenError::DeserializationFailed},
      {"validly signed key with non-zero unused bits", signed_by(group, {nonzero_low_bits, test::GROUP_ID}), peer_a,
       TokenError::DeserializationFailed},
      {"validly signed key of 31 bytes",
       signed_by(group, {encode_base64(std::span(a.public_key().data(), 31)), test::GROUP_ID}), peer_a,
       TokenError::DeserializationFailed},
      {"validly signed key that is not a curve point", signed_by(group, {encode_base64(off_curve), test::GROUP_ID}),
       peer_a, TokenError::DeserializationFailed},
      {"bad key is decided before the group id", signed_by(group, {test::IDENTITY_A_TEXT + "=", other_group_id}),
       peer_a, TokenError::DeserializationFailed},
      {"token of A on a connection to B", token_a, peer_b, TokenError::PeerIdMismatch},
      {"peer is decided before the group id", signed_by(group, {test::IDENTITY_A_TEXT, other_group_id}), peer_b,
       TokenError::PeerIdMismatch},
      {"own group key, another group id text", signed_by(group, {test::IDENTITY_A_TEXT, other_group_id}), peer_a,
       TokenError::GroupIdMismatch},
      {"group id compared byte for byte", signed_by(group, {test::IDENTITY_A_TEXT, test::GROUP_ID + " "}), peer_a,
       TokenError::GroupIdMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(c.token, c.remote);
    // Must stop the test on an accepted token, since the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(result.has_value());
    // The texts are compared so that a failure prints readable words. This is as strict as
    // comparing the enum values, because each error has its own text.
    EXPECT_EQ(describe(result.error()), describe(c.expected));
  }
}

}  // namespace
}  // namespace p2p::group_auth
