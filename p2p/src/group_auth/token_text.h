#pragma once
// The text form of a signed group token as it travels between peers:
// {"token":<token_bytes>,"signature":[<byte>,...]} with no whitespace, and its strict reader.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "p2p/src/group_auth/token.h"
#include "runtime/expected.h"

namespace p2p::group_auth {

enum class TokenDecodeErrorKind {
  InvalidUtf8,     // the input is not UTF-8
  Syntax,          // not exactly one JSON value surrounded by optional whitespace
  TooDeep,         // nested deeper than 128 levels
  WrongType,       // a value of the wrong JSON type, or a record array not of exactly two elements
  DuplicateField,  // a field of a record given twice
  MissingField,    // a field of a record not given
  InvalidByte,     // a signature element that is not an integer from 0 to 255
};

// Why received bytes are not a signed token; the message names the place or field.
struct TokenDecodeError {
  TokenDecodeErrorKind kind;
  std::string message;
};
std::string_view describe(const TokenDecodeError& error);

// The compact text: "token" holds exactly token_bytes, "signature" the decimal byte values.
rt::Expected<std::string, TokenEncodingError> encode_signed_token(const SignedPeerGroupToken& token);

// Reads a signed token. Either record may be an object (keys in any order, unknown keys skipped
// whatever they hold, a known key twice or missing is an error) or an array of its fields in order.
// The signature may have any length here; verification checks it. Never throws.
rt::Expected<SignedPeerGroupToken, TokenDecodeError> decode_signed_token(std::span<const uint8_t> text);

}  // namespace p2p::group_auth
