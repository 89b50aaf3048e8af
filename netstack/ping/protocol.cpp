#include "netstack/ping/protocol.h"

#include <array>
#include <cstring>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <sodium.h>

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
  const auto started = std::chrono::steady_clock::now();

  // Resetting the stream ends a read or write in flight; the timer holds only a flag and a pointer
  // that this coroutine clears before it returns.
  struct Limit {
    Stream* stream;
    bool expired = false;
  };
  auto limit = std::make_shared<Limit>(Limit{&stream});
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([limit](std::error_code error) {
    if (error || !limit->stream) return;
    limit->expired = true;
    limit->stream->reset();
  });
  auto fail = [&](std::string detail) -> rt::Expected<Duration, PingError> {
    if (limit->expired) return rt::unexpected(PingError{PingError::Kind::Timeout, {}});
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
  limit->stream = nullptr;
  timer.cancel();
  co_return result;
}

}  // namespace netstack::ping
