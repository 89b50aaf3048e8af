/*
 * Accepts streams in a loop and moves each into its own detached coroutine, which owns it until
 * the echo ends, so a slow stream does not delay the next.
 */
#include "tests/quic/echo_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace netstack::quic::testing {

asio::awaitable<void> echo_stream(std::unique_ptr<Stream> stream) {
  for (;;) {
    auto data = co_await stream->read_some();
    if (!data) co_return;
    // An empty read is the peer's end of stream, not an error.
    if (data->empty()) {
      stream->close_write();
      co_return;
    }
    if (!co_await stream->write(std::move(*data))) co_return;
  }
}

asio::awaitable<void> serve_echo(std::shared_ptr<Connection> connection) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return;
    asio::co_spawn(executor, echo_stream(std::move(*stream)), asio::detached);
  }
}

}  // namespace netstack::quic::testing
