/*
 * Gives stream errors their text and echoes a stream, one read and then one write at a time.
 */
#include "netstack/core/stream.h"

namespace netstack {

std::string_view describe(StreamError error) {
  switch (error) {
    case StreamError::Reset: return "stream reset";
    case StreamError::ConnectionClosed: return "connection closed";
    case StreamError::WriteClosed: return "write after close";
    case StreamError::Io: return "stream i/o error";
  }
  return "unknown stream error";
}

asio::awaitable<void> echo_stream(std::unique_ptr<Stream> stream) {
  for (;;) {
    auto data = co_await stream->read_some();
    if (!data) co_return;
    // Tested after the error check, since only a successful read has a value; empty means end of
    // stream.
    if (data->empty()) {
      stream->close_write();
      co_return;
    }
    if (!co_await stream->write(std::move(*data))) co_return;
  }
}

}  // namespace netstack
