/*
 * Echoes the streams a connection accepts, and checks one echo from the client side.
 * echo_round_trip writes, ends its sending side and collects the reply with read_all.
 */
#include "tests/support/stream_echo.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace test_support {

using netstack::Connection;
using netstack::Stream;
using netstack::StreamError;

asio::awaitable<void> serve_echo(std::shared_ptr<Connection> connection) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_stream();
    if (!stream) co_return;
    // Each echo runs detached, so a slow stream does not hold up the next accept.
    asio::co_spawn(executor, netstack::echo_stream(std::move(*stream)), asio::detached);
  }
}

asio::awaitable<rt::Expected<std::vector<uint8_t>, StreamError>> read_all(Stream& stream) {
  std::vector<uint8_t> all;
  for (;;) {
    auto data = co_await stream.read_some();
    if (!data) co_return rt::unexpected(data.error());
    // An empty chunk marks the end of the stream.
    if (data->empty()) co_return all;
    all.insert(all.end(), data->begin(), data->end());
  }
}

asio::awaitable<bool> echo_round_trip(std::shared_ptr<Connection> connection, rt::Bytes payload) {
  auto stream = co_await connection->open_stream();
  if (!stream) co_return false;
  if (!co_await (*stream)->write(payload)) co_return false;
  (*stream)->close_write();
  // close_write must come first: the echo side ends its stream only after ours, so read_all would
  // keep waiting.
  auto back = co_await read_all(**stream);
  co_return back && rt::Bytes::copy_from(*back) == payload;
}

}  // namespace test_support
