/*
 * Turns text into length-prefixed, newline-terminated messages and back, keeping no state, so a
 * caller can decode again as its buffer grows. Decoding checks the prefix, then the limits, then
 * the body and its newline. It gives an empty optional when more bytes are needed and an error
 * when the message is refused.
 */
#include "netstack/multistream/message.h"

#include "netstack/encoding/varint.h"

namespace netstack::multistream {

std::string_view describe(MessageError error) {
  switch (error) {
    case MessageError::TooLong: return "multistream message longer than 16383 bytes";
    case MessageError::Empty: return "empty multistream message";
    case MessageError::MissingNewline: return "multistream message without trailing newline";
  }
  return "unknown multistream message error";
}

rt::Expected<std::optional<DecodedMessage>, MessageError> decode_message(std::span<const uint8_t> bytes) {
  // A length above the limit needs at least three varint bytes; refuse as soon as the third shows up
  // so a peer cannot make us wait for (or buffer) an oversized message.
  VarintStatus status = VarintStatus::Incomplete;
  auto length = read_varint(bytes.first(std::min<size_t>(bytes.size(), 3)), &status);
  if (!length) {
    if (bytes.size() >= 3 || status == VarintStatus::Overlong) return rt::unexpected(MessageError::TooLong);
    return std::optional<DecodedMessage>{};
  }
  if (length->value > MAX_MESSAGE_LENGTH) return rt::unexpected(MessageError::TooLong);
  // Past this check, `length->value - 1` below cannot wrap around.
  if (length->value == 0) return rt::unexpected(MessageError::Empty);
  const size_t total = length->length + length->value;
  if (bytes.size() < total) return std::optional<DecodedMessage>{};
  // The size check above keeps this index in range. For `03 n a \n`, total is 1 + 3 = 4, so byte 3
  // must be the newline and the text is the two bytes before it.
  if (bytes[total - 1] != '\n') return rt::unexpected(MessageError::MissingNewline);
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + length->length), length->value - 1);
  return std::optional<DecodedMessage>{DecodedMessage{text, total}};
}

rt::Expected<void, MessageError> encode_message(std::vector<uint8_t>& out, std::string_view text) {
  // Checked before the first append, so a refusal leaves `out` as it was.
  if (text.size() + 1 > MAX_MESSAGE_LENGTH) return rt::unexpected(MessageError::TooLong);
  append_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return {};
}

}  // namespace netstack::multistream
