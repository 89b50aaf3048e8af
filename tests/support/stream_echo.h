#pragma once
// An echo service over any netstack stream or connection: every stream gets back what the peer sends,
// and our side closes after the peer's end of stream; and its client. Used by tests and benchmarks.
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "netstack/core/connection.h"
#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace test_support {

// Accepts streams until the connection ends and echoes each on its own coroutine.
asio::awaitable<void> serve_echo(std::shared_ptr<netstack::Connection> connection);

// Reads a stream to its end; the error when it fails.
asio::awaitable<rt::Expected<std::vector<uint8_t>, netstack::StreamError>> read_all(netstack::Stream& stream);
// The client side: sends `payload` on a new stream, ends it, and reads the echo to its end. True when
// the echo equals the payload.
asio::awaitable<bool> echo_round_trip(std::shared_ptr<netstack::Connection> connection, rt::Bytes payload);

}  // namespace test_support
