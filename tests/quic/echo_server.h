#pragma once
// An echo service over any netstack::Connection: every stream the peer opens gets back what it sends,
// and our side closes after the peer's end of stream; and its client. Used by tests and benchmarks.
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "netstack/core/connection.h"
#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace netstack::quic::testing {

// Echoes one stream until its end (or an error).
asio::awaitable<void> echo_stream(std::unique_ptr<Stream> stream);
// Accepts streams until the connection ends and echoes each on its own coroutine.
asio::awaitable<void> serve_echo(std::shared_ptr<Connection> connection);

// Reads a stream to its end; the error when it fails.
asio::awaitable<rt::Expected<std::vector<uint8_t>, StreamError>> read_all(Stream& stream);
// The client side: sends `payload` on a new stream, ends it, and reads the echo to its end. True when
// the echo equals the payload.
asio::awaitable<bool> echo_round_trip(std::shared_ptr<Connection> connection, rt::Bytes payload);

}  // namespace netstack::quic::testing
