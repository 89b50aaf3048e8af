/*
 * Implements both ends of the exchange: send_ping writes a random payload and compares the echo,
 * answer_pings returns whatever arrives. Each gathers 32 bytes from chunks of varying size, and an
 * empty chunk means that the peer ended its side. A StreamDeadline covers the waiting, and each
 * function's local fail() asks it whether time ran out, which tells Timeout from Other.
 */
#include "netstack/ping/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/this_coro.hpp>
#include <sodium.h>

#include "netstack/core/stream_deadline.h"

namespace netstack::ping {

std::string describe(const PingError& error) {
  switch (error.kind) {
    case PingError::Kind::Timeout: return "ping timed out";
    case PingError::Kind::Unsupported: return "ping protocol not supported by the peer";
    case PingError::Kind::Other: return "ping failed: " + error.detail;
  }
  return "ping failed";
}

asio::awaitable<rt::Expected<Duration, PingError>> send_ping(Stream& stream, Duration timeout) {
  std::array<uint8_t, PAYLOAD_SIZE> payload;
  randombytes_buf(payload.data(), payload.size());
  // Taken before the write, so time spent waiting for the stream to accept the ping counts towards
  // the round trip.
  const auto started = std::chrono::steady_clock::now();

  StreamDeadline limit(co_await asio::this_coro::executor, stream, timeout);
  auto fail = [&](std::string detail) -> rt::Expected<Duration, PingError> {
    // An expired limit surfaces as a failed read or write, so without this check a timeout would
    // be reported as Other.
    if (limit.expired()) return rt::unexpected(PingError{PingError::Kind::Timeout, {}});
    return rt::unexpected(PingError{PingError::Kind::Other, std::move(detail)});
  };

  rt::Expected<Duration, PingError> result = rt::unexpected(PingError{PingError::Kind::Other, {}});
  if (auto written = co_await stream.write(rt::Bytes::copy_from(payload)); !written) {
    result = fail(std::string(describe(written.error())));
  } else {
    std::array<uint8_t, PAYLOAD_SIZE> echoed;
    size_t received = 0;
    while (received < PAYLOAD_SIZE) {
      auto chunk = co_await stream.read_some();
      if (!chunk) {
        result = fail(std::string(describe(chunk.error())));
        break;
      }
      // Keeps the copy inside echoed: with 20 bytes received, a chunk of 13 exceeds the 12 left
      // and is refused. An empty chunk would never advance the loop.
      if (chunk->empty() || chunk->size() > PAYLOAD_SIZE - received) {
        result = fail(chunk->empty() ? "stream ended before the echo" : "echo longer than the ping");
        break;
      }
      std::memcpy(echoed.data() + received, chunk->data(), chunk->size());
      received += chunk->size();
    }
    if (received == PAYLOAD_SIZE) {
      result = echoed == payload ? rt::Expected<Duration, PingError>(std::chrono::steady_clock::now() - started)
                                 : fail("echo differs from the ping");
    }
  }
  co_return result;
}

asio::awaitable<rt::Expected<void, PingError>> answer_pings(Stream& stream, Duration per_ping) {
  StreamDeadline limit(co_await asio::this_coro::executor, stream, per_ping);
  auto fail = [&](std::string detail) -> rt::Expected<void, PingError> {
    if (limit.expired()) return rt::unexpected(PingError{PingError::Kind::Timeout, {}});
    return rt::unexpected(PingError{PingError::Kind::Other, std::move(detail)});
  };
  rt::Bytes ahead;  // what the last read brought beyond the ping it completed
  for (;;) {
    std::array<uint8_t, PAYLOAD_SIZE> ping;
    size_t received = 0;
    while (received < PAYLOAD_SIZE) {
      if (ahead.empty()) {
        auto chunk = co_await stream.read_some();
        if (!chunk) co_return fail(std::string(describe(chunk.error())));
        if (chunk->empty()) {
          // Ending between pings is the normal close; ending after, say, 10 bytes is an error.
          if (received != 0) co_return fail("stream ended inside a ping");
          stream.close_write();
          co_return rt::Expected<void, PingError>{};
        }
        ahead = std::move(*chunk);
      }
      // A 40-byte chunk gives 32 bytes to this ping and leaves 8 in ahead; the next ping starts
      // with those and needs 24 more.
      const size_t taken = std::min(ahead.size(), PAYLOAD_SIZE - received);
      std::memcpy(ping.data() + received, ahead.data(), taken);
      received += taken;
      ahead = ahead.slice(taken, ahead.size() - taken);
    }
    if (auto written = co_await stream.write(rt::Bytes::copy_from(ping)); !written)
      co_return fail(std::string(describe(written.error())));
    // Gives the next exchange its full time; otherwise per_ping would bound the whole life of the
    // stream.
    limit.restart(per_ping);
  }
}

}  // namespace netstack::ping
