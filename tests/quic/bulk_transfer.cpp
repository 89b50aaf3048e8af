#include "tests/quic/bulk_transfer.h"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

namespace netstack::quic::testing {

Digest sha256(std::span<const uint8_t> bytes) {
  Digest digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
  return digest;
}

asio::awaitable<Digest> transfer_and_digest(std::shared_ptr<Connection> sender, std::shared_ptr<Connection> receiver,
                                            rt::Bytes data, size_t piece) {
  auto writer_done = std::make_shared<bool>(false);
  // GCC 12 mishandles temporaries in a full-expression that also awaits: await on its own line.
  auto executor = co_await asio::this_coro::executor;
  // The writer runs beside the reader: the stream is far larger than any flow-control window.
  asio::co_spawn(
      executor,
      [sender, data, piece, writer_done]() -> asio::awaitable<void> {
        auto stream = co_await sender->open_stream();
        if (stream) {
          for (size_t offset = 0; offset < data.size(); offset += piece) {
            if (!co_await (*stream)->write(data.slice(offset, piece))) break;
          }
          (*stream)->close_write();
          co_await (*stream)->read_some();  // hold the stream until the reader ends it
        }
        *writer_done = true;
      },
      asio::detached);
  Digest digest{};
  auto accepted = co_await receiver->accept_stream();
  if (!accepted) co_return digest;
  gnutls_hash_hd_t hash;
  gnutls_hash_init(&hash, GNUTLS_DIG_SHA256);
  for (;;) {
    auto received = co_await (*accepted)->read_some();
    if (!received || received->empty()) break;
    gnutls_hash(hash, received->data(), received->size());
  }
  gnutls_hash_deinit(hash, digest.data());
  (*accepted)->close_write();
  // The writer's stream ends with our end of stream; wait for it.
  asio::steady_timer settle(executor);
  while (!*writer_done) {
    settle.expires_after(std::chrono::milliseconds(5));
    co_await settle.async_wait(asio::use_awaitable);
  }
  co_return digest;
}

}  // namespace netstack::quic::testing
