#include "p2p/src/group_auth/token_text.h"

#include <gtest/gtest.h>

#include "p2p/src/group_auth/token_test_keys.h"

namespace p2p::group_auth {
namespace {

std::span<const uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Gives balanced brackets: 2 levels make [[]]. The levels add to those of the object the text is
// placed in.
std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The members are initialised in declaration order, and token_a and peer_a read `a` and `group`,
// so the keypairs must stay above them.
class TokenText : public ::testing::Test {
 protected:
  const netstack::Keypair a = test::identity_a();
  const netstack::Keypair group = test::group();
  const netstack::PeerId peer_a = netstack::PeerId::from_public_key(a.public_key());
  const SignedPeerGroupToken token_a = create_signed_token(a.public_key(), group, test::GROUP_ID).value();
  // These three are ready-made JSON values, brackets or quotes included, so the tables can splice
  // them in directly.
  const std::string sig = "[" + test::SIGNATURE_LIST + "]";
  const std::string key = "\"" + test::IDENTITY_A_TEXT + "\"";
  const std::string gid = "\"" + test::GROUP_ID + "\"";
};

TEST_F(TokenText, EncodesTheKnownWireText) {
  const auto text = encode_signed_token(token_a);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, test::WIRE_TEXT);
  // 25 characters of fixed text, 122 of token and 233 for the signature list, which is 170 digits
  // and 63 commas.
  EXPECT_EQ(text->size(), 380u);
}

// Pins the shortest and longest text for this token. Fixed text and token take 25 + 122 = 147
// characters, and 64 elements need 63 commas. One digit each gives 147 + 63 + 64 = 274, three
// digits each give 147 + 63 + 192 = 402.
TEST_F(TokenText, SixtyFourByteSignaturesGiveTextsOf274To402Bytes) {
  struct Case {
    const char* name;
    uint8_t fill;
    size_t length;
  };
  const Case cases[] = {{"all zero: one digit each", 0, 274}, {"all 255: three digits each", 255, 402}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedPeerGroupToken token = token_a;
    // The signature need not be valid, since encoding does not verify it; only the digit count
    // matters.
    token.signature.assign(64, c.fill);
    const auto text = encode_signed_token(token);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), c.length);
  }
}

TEST_F(TokenText, AcceptedSpellingsDecodeToTheSameTokenAndVerify) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"compact wire text", test::WIRE_TEXT},
      {"whitespace everywhere", " \n{ \"token\" :\t{ \"peer_public_key\" : " + key + " ,\r\n \"group_id\" : " + gid +
                                    " } , \"signature\" : [ " + test::SIGNATURE_LIST + " ] }\n\t "},
      {"keys in another order", R"({"signature":)" + sig + R"(,"token":{"group_id":)" + gid + R"(,"peer_public_key":)" +
                                    key + "}}"},
      {"unknown keys hold anything",
       R"({"x":{"token":1,"a":[{"b":null}],"a":2},"token":{"peer_public_key":)" + key + R"(,"y":[true,1.5,-7,"s"],)" +
           R"("group_id":)" + gid + R"(,"y":{}},"signature":)" + sig + R"(,"z":-1e300,"z":18446744073709551616})"},
      {"array form", "[[" + key + "," + gid + "]," + sig + "]"},
      {"object token inside array form", R"([{"peer_public_key":)" + key + R"(,"group_id":)" + gid + "}," + sig + "]"},
      {"array token inside object form", R"({"token":[)" + key + "," + gid + R"(],"signature":)" + sig + "}"},
      {"escaped key names and values",
       R"({"\u0074oken":{"peer_public_key":"11qYAYKxCrfVS\/7TyWQHOg7hcvPapiMlrwIaaPcHURo","group\u005fid":)" + gid +
           R"(},"signature":)" + sig + "}"},
      {"unknown value nested to the limit",
       R"({"deep":)" + nested_arrays(127) + R"(,"token":[)" + key + "," + gid + R"(],"signature":)" + sig + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_signed_token(text_bytes(c.text));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, token_a);
    EXPECT_TRUE(verify_signed_token(test::GROUP_ID, group.public_key(), peer_a, *decoded).has_value());
  }
}

TEST_F(TokenText, SignatureOfAnyLengthDecodesAndFailsOnlyInVerification) {
  for (size_t length : {0u, 63u, 65u}) {
    SCOPED_TRACE(length);
    std::string list;
    for (size_t i = 0; i < length; ++i) list += (i ? "," : "") + std::to_string(token_a.signature[i % 64]);
    const auto decoded = decode_signed_token(text_bytes(R"({"token":)" + test::TOKEN_BYTES + R"(,"signature":[)" + list + "]}"));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(decoded->signature.size(), length);
    const auto verified = verify_signed_token(test::GROUP_ID, group.public_key(), peer_a, *decoded);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(describe(verified.error()), "Signature does not match");
  }
}

TEST_F(TokenText, RefusedInputsAreDecodingErrors) {
  const std::string tb = test::TOKEN_BYTES;
  struct Case {
    const char* name;
    std::string text;
    TokenDecodeErrorKind kind;
  };
  const Case cases[] = {
      {"not UTF-8", "{\"token\":{\"peer_public_key\":\"\xFF\",\"group_id\":\"g\"},\"signature\":[]}",
       TokenDecodeErrorKind::InvalidUtf8},
      {"empty", "", TokenDecodeErrorKind::Syntax},
      {"trailing character", test::WIRE_TEXT + " x", TokenDecodeErrorKind::Syntax},
      {"trailing newline then NUL", test::WIRE_TEXT + std::string("\n\0", 2), TokenDecodeErrorKind::Syntax},
      {"byte order mark", "\xEF\xBB\xBF" + test::WIRE_TEXT, TokenDecodeErrorKind::Syntax},
      {"truncated", test::WIRE_TEXT.substr(0, 200), TokenDecodeErrorKind::Syntax},
      {"nested deeper than 128", R"({"deep":)" + nested_arrays(128) + R"(,"token":)" + tb + R"(,"signature":[]})",
       TokenDecodeErrorKind::TooDeep},
      {"signature element 256", R"({"token":)" + tb + R"(,"signature":[1,256]})", TokenDecodeErrorKind::InvalidByte},
      {"signature element -1", R"({"token":)" + tb + R"(,"signature":[-1]})", TokenDecodeErrorKind::InvalidByte},
      {"signature element 1.0", R"({"token":)" + tb + R"(,"signature":[1.0]})", TokenDecodeErrorKind::InvalidByte},
      {"signature element as string", R"({"token":)" + tb + R"(,"signature":["1"]})", TokenDecodeErrorKind::InvalidByte},
      {"signature element array", R"({"token":)" + tb + R"(,"signature":[[1]]})", TokenDecodeErrorKind::InvalidByte},
      {"signature as string", R"({"token":)" + tb + R"(,"signature":"AAAA"})", TokenDecodeErrorKind::WrongType},
      {"signature as object", R"({"token":)" + tb + R"(,"signature":{}})", TokenDecodeErrorKind::WrongType},
      {"token as string", R"({"token":"x","signature":[]})", TokenDecodeErrorKind::WrongType},
      {"key as number", R"({"token":{"peer_public_key":1,"group_id":"g"},"signature":[]})",
       TokenDecodeErrorKind::WrongType},
      {"key as null", R"({"token":["k",null],"signature":[]})", TokenDecodeErrorKind::WrongType},
      {"top-level string", R"("token")", TokenDecodeErrorKind::WrongType},
      {"outer array of 1", "[" + tb + "]", TokenDecodeErrorKind::WrongType},
      {"outer array of 3", "[" + tb + ",[],[]]", TokenDecodeErrorKind::WrongType},
      {"token array of 1", R"([["k"],[]])", TokenDecodeErrorKind::WrongType},
      {"token array of 3", R"([["k","g","x"],[]])", TokenDecodeErrorKind::WrongType},
      {"duplicate token", R"({"token":)" + tb + R"(,"signature":[],"token":)" + tb + "}",
       TokenDecodeErrorKind::DuplicateField},
      {"duplicate signature", R"({"signature":[],"token":)" + tb + R"(,"signature":[]})",
       TokenDecodeErrorKind::DuplicateField},
      {"duplicate group_id", R"({"token":{"group_id":"g","peer_public_key":"k","group_id":"g"},"signature":[]})",
       TokenDecodeErrorKind::DuplicateField},
      {"duplicate spelled with an escape", R"({"token":{"group_id":"g","peer_public_key":"k","group\u005fid":"g"},"signature":[]})",
       TokenDecodeErrorKind::DuplicateField},
      {"missing signature", R"({"token":)" + tb + "}", TokenDecodeErrorKind::MissingField},
      {"missing token", R"({"signature":[]})", TokenDecodeErrorKind::MissingField},
      {"missing group_id", R"({"token":{"peer_public_key":"k"},"signature":[]})", TokenDecodeErrorKind::MissingField},
      {"missing peer_public_key", R"({"token":{"group_id":"g","peer":"k"},"signature":[]})",
       TokenDecodeErrorKind::MissingField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_signed_token(text_bytes(c.text));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind) << describe(decoded.error());
    EXPECT_FALSE(describe(decoded.error()).empty());
  }
}

TEST_F(TokenText, RoundTripKeepsAnyFieldText) {
  struct Case {
    const char* name;
    SignedPeerGroupToken token;
  };
  const Case cases[] = {
      {"created token", token_a},
      {"escapes and non-ASCII", {{"q\"b\\s/\b\t\n\f\r\x01\x1f", "\xC3\xA9\xF0\x9F\x98\x80"}, {0, 1, 255}}},
      {"empty fields and signature", {{"", ""}, {}}},
      {"NUL inside a field", {{std::string("a\0b", 3), "g"}, {7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = encode_signed_token(c.token);
    ASSERT_TRUE(text.has_value());
    const auto decoded = decode_signed_token(text_bytes(*text));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.token);
  }
}

}  // namespace
}  // namespace p2p::group_auth
