/*
 * Checks base58 against known pairs in both directions, then by round trips over growing inputs,
 * and last by the exact error text for malformed input.
 */
#include "netstack/identity/base58.h"

#include <gtest/gtest.h>

#include "netstack/identity/test_hex.h"

namespace netstack {
namespace {

using test::from_hex;

TEST(Base58, EncodesAndDecodesKnownVectors) {
  struct Case {
    const char* name;
    const char* hex;
    const char* text;
  };
  // The zero cases pin one '1' per leading zero byte, and "exactly 58" is the smallest number that
  // needs two digits.
  const Case cases[] = {
      {"text (base58 draft example)", "48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
      {"leading zero bytes", "0000287fb4cd", "11233QC4"},
      {"single zero", "00", "1"},
      {"only zeros", "0000", "11"},
      {"zero then one", "0001", "12"},
      {"one byte", "ff", "5Q"},
      {"exactly 58", "3a", "21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    EXPECT_EQ(encode_base58(bytes), c.text);
    auto decoded = decode_base58(c.text);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base58, RoundTripsEveryLength) {
  // Kept between passes and grown by one byte each time, so the inputs are 1 to 120 bytes long and
  // all start with the zero pushed first. The longest text is about 165 characters, within
  // MAX_BASE58_LENGTH.
  std::vector<uint8_t> bytes;
  for (size_t length = 0; length < 120; ++length) {
    SCOPED_TRACE(length);
    // Every few lengths start with zero bytes, which take the '1' path.
    bytes.push_back(length % 5 == 0 ? 0 : static_cast<uint8_t>(length * 97 + 13));
    auto decoded = decode_base58(encode_base58(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base58, RejectsMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Positions count bytes from 0, and the first bad one is reported, so the two-byte non-ASCII
  // character is named by its lead byte 0xc3. The "too long" text consists of valid digits, which
  // leaves its length as the sole reason to refuse it.
  const Case cases[] = {
      {"empty", "", "empty base58 text"},
      {"zero digit", "120", "invalid base58 character '0' at position 2"},
      {"capital O", "O", "invalid base58 character 'O' at position 0"},
      {"capital I", "1I", "invalid base58 character 'I' at position 1"},
      {"small l", "2l", "invalid base58 character 'l' at position 1"},
      {"space", "2N Ep", "invalid base58 character 0x20 at position 2"},
      {"trailing line feed", "2NEp\n", "invalid base58 character 0x0a at position 4"},
      {"non-ASCII", "2\xc3\xa9", "invalid base58 character 0xc3 at position 1"},
      {"too long", std::string(MAX_BASE58_LENGTH + 1, '2'), "base58 text longer than 256 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_base58(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(describe(decoded.error()), c.error);
  }
}

}  // namespace
}  // namespace netstack
