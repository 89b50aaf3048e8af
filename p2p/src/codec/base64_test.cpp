/*
 * Checks the codec against tables and generated input. One test compares known byte strings with
 * their text in both directions, one sends growing byte sequences through the encoder and back,
 * and one feeds refused texts to the decoder and compares the error it reports. The cases run in
 * loops under SCOPED_TRACE, so a failure names its table row or, for generated input, its length.
 */
#include "p2p/src/codec/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Reads two digits per byte. An odd last digit is dropped, and a pair without any hex digit makes
// std::stoi throw.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Adding to i rather than subtracting from the size keeps the bound right for an empty string,
  // where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Base64, EncodesAndDecodesKnownVectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // For example fb ff is 111110 111111 1111 in groups of six bits; the last group is filled up
  // with two zero bits, giving 62, 63, 60 and so "+/8".
  const Case cases[] = {
      // RFC 4648 section 10, without the padding.
      {"empty", {}, ""},
      {"f", bytes_of("f"), "Zg"},
      {"fo", bytes_of("fo"), "Zm8"},
      {"foo", bytes_of("foo"), "Zm9v"},
      {"foob", bytes_of("foob"), "Zm9vYg"},
      {"fooba", bytes_of("fooba"), "Zm9vYmE"},
      {"foobar", bytes_of("foobar"), "Zm9vYmFy"},
      {"whole alphabet in order",
       from_hex("00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf"),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
      {"high bytes", {0xfb, 0xff}, "+/8"},
      {"32-byte key (RFC 8032 test 1 seed)",
       from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<uint8_t> bytes;
  for (size_t length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    auto decoded = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
    // 151 is odd, so 256 consecutive lengths give 256 different bytes; the 300 values checked
    // therefore include every byte value.
    bytes.push_back(static_cast<uint8_t>(length * 151 + 7));
  }
}

// The expected errors also fix the order of the decoder's checks: "Zm9v=" has five characters, a
// length that is refused too, yet it must report InvalidCharacter.
TEST(Base64, RejectsNonCanonicalText) {
  struct Case {
    const char* name;
    std::string text;
    Base64Error error;
  };
  // "Zh" holds the sextets 25 and 33, or 011001 100001: the first eight bits make 'f' and the
  // remaining 0001 is not zero, whereas "Zg" ends in 0000.
  const Case cases[] = {
      {"full padding", "Zg==", Base64Error::InvalidCharacter},
      {"partial padding", "Zg=", Base64Error::InvalidCharacter},
      {"padding on a full group", "Zm9v=", Base64Error::InvalidCharacter},
      {"padding inside", "Zm=9v", Base64Error::InvalidCharacter},
      {"trailing space", "Zm9v ", Base64Error::InvalidCharacter},
      {"leading space", " Zm9v", Base64Error::InvalidCharacter},
      {"line feed inside", "Zm\n9v", Base64Error::InvalidCharacter},
      {"trailing line feed", "Zm9v\n", Base64Error::InvalidCharacter},
      {"tab", "Zm9v\t", Base64Error::InvalidCharacter},
      {"carriage return", "Zm9v\r", Base64Error::InvalidCharacter},
      {"URL-safe minus", "Zm9-", Base64Error::InvalidCharacter},
      {"URL-safe underscore", "Zm9_", Base64Error::InvalidCharacter},
      {"NUL byte", std::string("Zm9v\0", 5), Base64Error::InvalidCharacter},
      {"non-ASCII byte", "Zm9v\xc3\xa9", Base64Error::InvalidCharacter},
      {"character just below '0'", "Zm9.", Base64Error::InvalidCharacter},
      {"character just above 'z'", "Zm9{", Base64Error::InvalidCharacter},
      {"one character", "Z", Base64Error::InvalidLength},
      {"one character after a group", "Zm9vY", Base64Error::InvalidLength},
      {"four unused bits set", "Zh", Base64Error::NonZeroTrailingBits},
      {"lowest unused bit set", "Zm9", Base64Error::NonZeroTrailingBits},
      {"43-char key text with set unused bits", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B",
       Base64Error::NonZeroTrailingBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error) << describe(decoded.error());
  }
}

}  // namespace
}  // namespace p2p
