#pragma once
// Base58btc (the Bitcoin alphabet), the text form of peer ids. Leading zero bytes are written as '1'.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace netstack {

// Longest text decode_base58 accepts; decoding is quadratic in the length, and no id needs more.
inline constexpr size_t MAX_BASE58_LENGTH = 256;

struct Base58Error {
  enum class Kind { Empty, InvalidCharacter, TooLong };
  Kind kind;
  size_t position = 0;  // offset of the offending character (InvalidCharacter only)
  char character = 0;   // the offending character (InvalidCharacter only)
};
// Display text, e.g. "invalid base58 character 'l' at position 4".
std::string describe(const Base58Error& error);

std::string encode_base58(std::span<const uint8_t> bytes);
// Strict: every character must be in the alphabet (no whitespace, no '0', 'O', 'I', 'l').
rt::Expected<std::vector<uint8_t>, Base58Error> decode_base58(std::string_view text);

}  // namespace netstack
