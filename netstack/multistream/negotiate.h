#pragma once
// multistream-select 1.0 negotiation in both roles on one stream
// (https://github.com/multiformats/multistream-select).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "netstack/core/stream.h"
#include "runtime/duration.h"
#include "runtime/expected.h"

namespace netstack::multistream {

inline constexpr std::chrono::milliseconds DEFAULT_NEGOTIATION_TIMEOUT{10'000};
// The proposals a listener answers on one stream. A dialer names the few protocols it speaks (one
// usually, a handful of versions at most), while each answer costs us a write: a dialer proposing
// more is probing, not negotiating. The limit passed, the stream is reset.
inline constexpr size_t MAX_PROPOSALS = 16;

enum class NegotiationError {
  NotSupported,      // the listener answered "na" to every protocol we proposed
  Timeout,           // the time limit passed first; the stream was reset
  InvalidMessage,    // a malformed message, a wrong header or an unexpected answer
  MessageTooLong,    // a message over 16383 bytes
  StreamEnded,       // the remote closed its side before the negotiation finished
  StreamFailed,      // the stream was reset or failed under us
  TooManyProposals,  // the dialer proposed more than MAX_PROPOSALS protocols
};
std::string_view describe(NegotiationError error);

// A negotiated stream: reads first return any bytes that arrived beyond the negotiation.
struct Negotiated {
  std::unique_ptr<Stream> stream;
  std::string protocol;
};

// Proposes `protocols` in order (header and first proposal in one write) until the listener accepts
// one. On failure the stream is reset.
asio::awaitable<rt::Expected<Negotiated, NegotiationError>> dialer_select(
    std::unique_ptr<Stream> stream, std::vector<std::string> protocols,
    rt::Duration time_limit = DEFAULT_NEGOTIATION_TIMEOUT);

class LazyDialerStream;

// Proposes `protocol` alone and returns without waiting for the answer, the stream ready for data:
// multistream-select's optimistic mode, for a protocol the listener is known to serve. The answer is
// checked when the stream is first read (LazyDialerStream::confirmed). On failure the stream is reset.
asio::awaitable<rt::Expected<std::unique_ptr<LazyDialerStream>, NegotiationError>> propose_lazily(
    std::unique_ptr<Stream> stream, std::string protocol);

// Answers the dialer's proposals, "na" to those not in `protocols`, until one matches; at most
// MAX_PROPOSALS of them, then fails with TooManyProposals. Accepts a dialer that sends its proposal
// (and even its first data) without waiting for our answers. On failure the stream is reset.
asio::awaitable<rt::Expected<Negotiated, NegotiationError>> listener_select(
    std::unique_ptr<Stream> stream, std::vector<std::string> protocols,
    rt::Duration time_limit = DEFAULT_NEGOTIATION_TIMEOUT);

}  // namespace netstack::multistream
