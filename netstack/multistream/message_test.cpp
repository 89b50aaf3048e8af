/*
 * Pins the message format byte by byte, decoding from a table of inputs and encoding against bytes
 * written out by hand. The decoding table separates three outcomes: a message with its consumed
 * size, an incomplete input and a specific error. The encoding test also covers appending to a
 * filled buffer and refusing without touching the output.
 */
#include "netstack/multistream/message.h"

#include <string>

#include <gtest/gtest.h>

namespace netstack::multistream {
namespace {

// A literal passed here ends at its first zero byte, so the inputs that contain 0x00 are spelled
// as byte lists instead.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MultistreamMessage, DecodesWhatTheWireCarries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::optional<std::string> text;  // nullopt: incomplete
    size_t consumed = 0;
    std::optional<MessageError> error;
  };
  // The prefix is 0x7f + (0x7f << 7) = 127 + 16256 = 16383. That counts the newline, so the text
  // is 16382 bytes.
  std::vector<uint8_t> longest = {0xff, 0x7f};
  longest.resize(2 + 16383, 'a');
  longest.back() = '\n';
  const std::vector<Case> cases = {
      {"refusal", {0x03, 'n', 'a', '\n'}, "na", 4},
      {"header followed by more", bytes("\x13/multistream/1.0.0\n\x11/ipfs/ping/1.0.0\n"), "/multistream/1.0.0", 20},
      {"empty input", {}, std::nullopt},
      {"partial body", {0x03, 'n'}, std::nullopt},
      {"partial two-byte prefix", {0x80}, std::nullopt},
      {"longest allowed", longest, std::string(16382, 'a'), longest.size()},
      {"one over the limit", {0x80, 0x80, 0x01}, std::nullopt, 0, MessageError::TooLong},
      {"three-byte prefix refused before its body arrives", {0xff, 0xff, 0x03}, std::nullopt, 0, MessageError::TooLong},
      {"non-minimal prefix", {0x83, 0x00, 'n', 'a', '\n'}, std::nullopt, 0, MessageError::TooLong},
      {"zero length", {0x00}, std::nullopt, 0, MessageError::Empty},
      {"no newline", {0x03, 'n', 'a', 'x'}, std::nullopt, 0, MessageError::MissingNewline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_message(c.input);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    // Incomplete input is a success holding an empty optional, not an error.
    if (!c.text) {
      EXPECT_FALSE(decoded->has_value());
      continue;
    }
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ((*decoded)->text, *c.text);
    EXPECT_EQ((*decoded)->consumed, c.consumed);
  }
}

TEST(MultistreamMessage, EncodesWithLengthIncludingNewlineAndRefusesOversize) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_message(out, "na"));
  ASSERT_TRUE(encode_message(out, std::string(200, 'p')));
  // 200 characters plus the newline make 201, which needs two varint bytes: 0xc9 carries 73 and
  // the continuation bit, 0x01 adds 128.
  std::vector<uint8_t> expected = {0x03, 'n', 'a', '\n', 0xc9, 0x01};
  expected.insert(expected.end(), 200, 'p');
  expected.push_back('\n');
  EXPECT_EQ(out, expected);

  std::vector<uint8_t> untouched;
  // With its newline this text needs a length of 16384, one over the limit.
  auto refused = encode_message(untouched, std::string(16383, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MessageError::TooLong);
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace netstack::multistream
