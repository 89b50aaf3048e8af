#pragma once
// A large transfer over one stream, checked by its SHA-256 digest: for tests that push more data
// than any flow-control window through a faulty or slow path.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "netstack/core/connection.h"
#include "runtime/bytes.h"

namespace netstack::quic::testing {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> bytes);

// Opens a stream on `sender` and writes `data` in pieces of `piece` bytes while the stream that
// arrives on `receiver` is read to its end; returns the digest of what arrived (all zero when no
// stream arrived). Returns once the writer has finished too, so nothing outlives the call.
asio::awaitable<Digest> transfer_and_digest(std::shared_ptr<Connection> sender, std::shared_ptr<Connection> receiver,
                                            rt::Bytes data, size_t piece);

}  // namespace netstack::quic::testing
