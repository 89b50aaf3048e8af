#pragma once
// An echo service over any netstack::Connection: every stream the peer opens gets back what it sends,
// and our side closes after the peer's end of stream. Used by tests and benchmarks.
#include <memory>

#include <asio/awaitable.hpp>

#include "netstack/core/connection.h"

namespace netstack::quic::testing {

// Echoes one stream until its end (or an error).
asio::awaitable<void> echo_stream(std::unique_ptr<Stream> stream);
// Accepts streams until the connection ends and echoes each on its own coroutine.
asio::awaitable<void> serve_echo(std::shared_ptr<Connection> connection);

}  // namespace netstack::quic::testing
