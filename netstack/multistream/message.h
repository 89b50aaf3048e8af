#pragma once
// multistream-select 1.0 messages: an unsigned-varint length (counting the trailing newline), the
// UTF-8 text and "\n". Pure parsing code with no I/O, so it can be fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace netstack::multistream {

inline constexpr std::string_view PROTOCOL_HEADER = "/multistream/1.0.0";
inline constexpr std::string_view NOT_AVAILABLE = "na";
// The largest length prefix accepted or written: what a 2-byte varint can hold, as mainstream stacks do.
inline constexpr size_t MAX_MESSAGE_LENGTH = 16383;

enum class MessageError {
  TooLong,         // the length prefix exceeds MAX_MESSAGE_LENGTH (or is not a 1- or 2-byte varint)
  Empty,           // a length of zero: not even the newline
  MissingNewline,  // the message does not end with "\n"
};
std::string_view describe(MessageError error);

// One message at the front of a buffer.
struct DecodedMessage {
  std::string_view text;  // without the newline; views the decoded buffer
  size_t consumed;        // bytes of the buffer the message occupied, prefix included
};

// Decodes the message at the front of `bytes`; nullopt while more bytes are needed.
rt::Expected<std::optional<DecodedMessage>, MessageError> decode_message(std::span<const uint8_t> bytes);

// Appends `text` as one message; TooLong if it would not fit the length limit.
rt::Expected<void, MessageError> encode_message(std::vector<uint8_t>& out, std::string_view text);

}  // namespace netstack::multistream
