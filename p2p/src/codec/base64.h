#pragma once
// Base64 with the standard alphabet (RFC 4648) and no padding, decoded strictly: padding, whitespace,
// characters outside the alphabet and non-zero unused low bits are errors.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace p2p {

enum class Base64Error { InvalidCharacter, InvalidLength, NonZeroTrailingBits };
std::string_view describe(Base64Error error);

std::string encode_base64(std::span<const uint8_t> bytes);
// Decoded bytes; callers decoding secrets wipe the result after use.
rt::Expected<std::vector<uint8_t>, Base64Error> decode_base64(std::string_view text);

}  // namespace p2p
