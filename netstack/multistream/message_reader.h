#pragma once
// Reads multistream-select messages off one stream, keeping the bytes that follow them.
#include <string>

#include <asio/awaitable.hpp>

#include "netstack/core/stream.h"
#include "netstack/multistream/negotiate.h"
#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace netstack::multistream {

// Runs on the stream's worker thread only; the stream must outlive it.
class MessageReader {
 public:
  explicit MessageReader(Stream& stream) : stream_(stream), buffer_(4096) {}

  // The next message's text; StreamEnded or StreamFailed when the stream ends or fails first.
  asio::awaitable<rt::Expected<std::string, NegotiationError>> next();
  // Whether a complete (or malformed) message is already buffered: the dialer may send several at once.
  bool has_buffered_message() const;
  // The bytes read beyond the last message.
  rt::Bytes take_rest() { return buffer_.split_to(buffer_.size()); }

 private:
  Stream& stream_;
  rt::BytesMut buffer_;
};

}  // namespace netstack::multistream
