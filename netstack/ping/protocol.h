#pragma once
// The libp2p ping protocol "/ipfs/ping/1.0.0" on one stream (libp2p specs, ping/ping.md): the dialer
// writes 32 random bytes, the listener echoes them; one stream carries any number of pings.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "netstack/core/stream.h"
#include "runtime/duration.h"
#include "runtime/expected.h"

namespace netstack::ping {

inline constexpr std::string_view PROTOCOL = "/ipfs/ping/1.0.0";
inline constexpr size_t PAYLOAD_SIZE = 32;

using rt::Duration;

struct PingError {
  enum class Kind {
    Timeout,      // no echo within the timeout; the stream was reset
    Unsupported,  // the peer does not serve the protocol
    Other,        // the stream failed, ended, or echoed other bytes
  } kind;
  std::string detail;
};
// Display text: the kind, then the detail when there is one.
std::string describe(const PingError& error);

// Sends one ping on `stream` and waits for its echo; the round-trip time, or why not. After a
// failure the stream is unusable.
asio::awaitable<rt::Expected<Duration, PingError>> send_ping(Stream& stream, Duration timeout);

// Answers the peer's pings on `stream`: echoes each 32-byte ping, one at a time, until the peer ends
// the stream (then ends ours). Each exchange, the wait for the ping included, must finish within
// `per_ping`, or the stream is reset and the result is Timeout. Bytes the peer sends ahead stay in the
// transport's flow-controlled buffer until their turn.
asio::awaitable<rt::Expected<void, PingError>> answer_pings(Stream& stream, Duration per_ping);

}  // namespace netstack::ping
