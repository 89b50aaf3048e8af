#include "p2p/src/codec/base64.h"

#include <sodium.h>

namespace p2p {
namespace {

// All ones when a <= b, zero otherwise. Branch-free so that decoding a secret does not leak its
// characters through timing, the same care libsodium's own codec takes.
constexpr uint32_t mask_le(int a, int b) { return ~static_cast<uint32_t>((b - a) >> 31); }
constexpr uint32_t mask_eq(int a, int b) { return mask_le(a, b) & mask_le(b, a); }

struct Sextet {
  uint32_t value;
  uint32_t valid;  // all ones for a character of the standard alphabet
};

constexpr Sextet sextet_of(unsigned char ch) {
  const int c = ch;
  const uint32_t upper = mask_le('A', c) & mask_le(c, 'Z');
  const uint32_t lower = mask_le('a', c) & mask_le(c, 'z');
  const uint32_t digit = mask_le('0', c) & mask_le(c, '9');
  const uint32_t plus = mask_eq(c, '+');
  const uint32_t slash = mask_eq(c, '/');
  const uint32_t value = (upper & static_cast<uint32_t>(c - 'A')) | (lower & static_cast<uint32_t>(c - 'a' + 26)) |
                         (digit & static_cast<uint32_t>(c - '0' + 52)) | (plus & 62u) | (slash & 63u);
  return {value, upper | lower | digit | plus | slash};
}

constexpr char char_of(uint32_t sextet) {
  const int v = static_cast<int>(sextet);
  const uint32_t c = (mask_le(v, 25) & static_cast<uint32_t>(v + 'A')) |
                     (mask_le(26, v) & mask_le(v, 51) & static_cast<uint32_t>(v - 26 + 'a')) |
                     (mask_le(52, v) & mask_le(v, 61) & static_cast<uint32_t>(v - 52 + '0')) |
                     (mask_eq(v, 62) & uint32_t{'+'}) | (mask_eq(v, 63) & uint32_t{'/'});
  return static_cast<char>(c);
}

}  // namespace

std::string_view describe(Base64Error error) {
  switch (error) {
    case Base64Error::InvalidCharacter:
      return "invalid base64: character outside the standard alphabet (padding and whitespace are not allowed)";
    case Base64Error::InvalidLength:
      return "invalid base64: no byte sequence encodes to this length";
    case Base64Error::NonZeroTrailingBits:
      return "invalid base64: the last character has non-zero unused bits";
  }
  return "invalid base64";
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(char_of((acc >> bits) & 63u));
    }
  }
  if (bits > 0) out.push_back(char_of((acc << (6 - bits)) & 63u));
  sodium_memzero(&acc, sizeof acc);
  return out;
}

rt::Expected<std::vector<uint8_t>, Base64Error> decode_base64(std::string_view text) {
  uint32_t all_valid = ~0u;
  for (char ch : text) all_valid &= sextet_of(static_cast<unsigned char>(ch)).valid;
  if (all_valid == 0) return rt::unexpected(Base64Error::InvalidCharacter);
  // Unpadded base64 leaves 0, 2 or 3 characters in the last group; a single one carries only 6 bits.
  if (text.size() % 4 == 1) return rt::unexpected(Base64Error::InvalidLength);

  // Sized once so that no reallocation leaves a stray copy of decoded secret bytes behind.
  std::vector<uint8_t> out(text.size() * 3 / 4);
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    acc = (acc << 6) | sextet_of(static_cast<unsigned char>(ch)).value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  const uint32_t unused = acc & ((1u << bits) - 1u);
  sodium_memzero(&acc, sizeof acc);
  if (unused != 0) {
    sodium_memzero(out.data(), out.size());
    return rt::unexpected(Base64Error::NonZeroTrailingBits);
  }
  return out;
}

}  // namespace p2p
