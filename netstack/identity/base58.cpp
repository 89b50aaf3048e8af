/*
 * Converts between bytes and base58 text by long multiplication: each input digit multiplies the
 * number so far by the input base and is added as a carry. Leading zeros carry no numeric value,
 * so both directions count them first and copy them across one for one, as zero bytes or '1'
 * characters. Decoding checks the whole text before it converts, and describe turns its errors
 * into display text.
 */
#include "netstack/identity/base58.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace netstack {
namespace {

constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each byte value to its base58 digit, 0 to 57, or to -1 when the character is not in the
// alphabet.
constexpr std::array<int8_t, 256> make_digit_table() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<uint8_t>(ALPHABET[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto DIGIT_OF = make_digit_table();

}  // namespace

std::string describe(const Base58Error& error) {
  switch (error.kind) {
    case Base58Error::Kind::Empty:
      return "empty base58 text";
    case Base58Error::Kind::TooLong:
      return "base58 text longer than " + std::to_string(MAX_BASE58_LENGTH) + " characters";
    case Base58Error::Kind::InvalidCharacter:
    {
      const auto byte = static_cast<unsigned char>(error.character);
      char shown[8];
      // Space, control and non-ASCII bytes are shown in hex, so the message stays readable.
      if (byte > 0x20 && byte < 0x7f) {
        std::snprintf(shown, sizeof shown, "'%c'", byte);
      } else {
        std::snprintf(shown, sizeof shown, "0x%02x", byte);
      }
      return std::string("invalid base58 character ") + shown + " at position " + std::to_string(error.position);
    }
  }
  return "invalid base58";
}

std::string encode_base58(std::span<const uint8_t> bytes) {
  const size_t zeros = static_cast<size_t>(std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }) -
                                           bytes.begin());
  // log(256) / log(58) < 1.37: enough base-58 digits for the rest of the number.
  std::vector<uint8_t> digits((bytes.size() - zeros) * 137 / 100 + 1, 0);
  size_t used = 0;  // digits in use, counted from the least significant end
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    size_t j = 0;
    // Runs on past a zero carry until every digit in use has been multiplied by 256. For the byte
    // 0x3a (58), the first step stores 0 and carries 1, the second stores 1, and the text is "21".
    for (; j < used || carry != 0; ++j) {
      carry += static_cast<uint32_t>(digits[digits.size() - 1 - j]) << 8;
      digits[digits.size() - 1 - j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (size_t j = digits.size() - used; j < digits.size(); ++j) out.push_back(ALPHABET[digits[j]]);
  return out;
}

rt::Expected<std::vector<uint8_t>, Base58Error> decode_base58(std::string_view text) {
  if (text.empty()) return rt::unexpected(Base58Error{Base58Error::Kind::Empty});
  if (text.size() > MAX_BASE58_LENGTH) return rt::unexpected(Base58Error{Base58Error::Kind::TooLong});
  // Must come before the conversion, which casts table entries to unsigned and would turn -1 into
  // a huge carry.
  for (size_t i = 0; i < text.size(); ++i) {
    if (DIGIT_OF[static_cast<uint8_t>(text[i])] < 0) {
      return rt::unexpected(Base58Error{Base58Error::Kind::InvalidCharacter, i, text[i]});
    }
  }
  const size_t zeros = static_cast<size_t>(std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) -
                                           text.begin());
  // log(58) / log(256) < 0.733: enough bytes for the rest of the number.
  std::vector<uint8_t> number((text.size() - zeros) * 733 / 1000 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    uint32_t carry = static_cast<uint32_t>(DIGIT_OF[static_cast<uint8_t>(text[i])]);
    size_t j = 0;
    // For "5Q" the digits are 4 and 23: 4 * 58 + 23 = 255, so one byte, 0xff, is in use.
    for (; j < used || carry != 0; ++j) {
      carry += static_cast<uint32_t>(number[number.size() - 1 - j]) * 58;
      number[number.size() - 1 - j] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  std::vector<uint8_t> out(zeros, 0);
  // Takes only the bytes in use; the buffer is sized by an upper estimate and may have spare zeros
  // in front.
  out.insert(out.end(), number.end() - static_cast<std::ptrdiff_t>(used), number.end());
  return out;
}

}  // namespace netstack
