#include "netstack/multistream/message_reader.h"

#include "netstack/multistream/message.h"

namespace netstack::multistream {

asio::awaitable<rt::Expected<std::string, NegotiationError>> MessageReader::next() {
  for (;;) {
    auto decoded = decode_message(buffer_.filled());
    if (!decoded) {
      co_return rt::unexpected(decoded.error() == MessageError::TooLong ? NegotiationError::MessageTooLong
                                                                        : NegotiationError::InvalidMessage);
    }
    if (*decoded) {
      std::string text((*decoded)->text);
      buffer_.advance((*decoded)->consumed);
      co_return text;
    }
    auto chunk = co_await stream_.read_some();
    if (!chunk) co_return rt::unexpected(NegotiationError::StreamFailed);
    if (chunk->empty()) co_return rt::unexpected(NegotiationError::StreamEnded);
    buffer_.append(chunk->span());
  }
}

bool MessageReader::has_buffered_message() const {
  auto decoded = decode_message(buffer_.filled());
  return !decoded || decoded->has_value();
}

}  // namespace netstack::multistream
