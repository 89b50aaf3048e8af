// Two of our QUIC transports on loopback, in one process on one "swarm-rt" worker: bulk stream
// throughput, and stream open + 32-byte echo round trip.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "tests/support/stream_echo.h"
#include "tests/quic/harness.h"

namespace netstack::quic {
namespace {

// Discards what each stream carries, then ends its side.
asio::awaitable<void> serve_sink(std::shared_ptr<Connection> connection) {
  // Streams are served on the executor this coroutine runs on, so both work on the same worker.
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_stream();
    // A failed accept is the way out of the loop; returning also drops this coroutine's reference
    // to the connection.
    if (!stream) co_return;
    // A coroutine per stream lets the loop go back to accepting while earlier streams are still
    // being read. co_spawn keeps the lambda until its coroutine ends, so the captured stream stays
    // valid across the awaits.
    asio::co_spawn(
        executor,
        [s = std::move(*stream)]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto data = co_await s->read_some();
            // An error and an empty read, which marks the end of the stream, both stop the
            // reading.
            if (!data || data->empty()) break;
          }
          s->close_write();
        },
        asio::detached);
  }
}

// A connected pair with a sink listener and an echo listener.
struct Pair {
  // Declared first so that it is destroyed last, after the transports and connections that run on
  // its executor.
  testing::Worker worker;
  std::unique_ptr<QuicTransport> server;
  std::unique_ptr<QuicTransport> client;
  std::shared_ptr<Connection> to_sink;
  std::shared_ptr<Connection> to_echo;

  Pair() {
    const auto server_key = Keypair::generate();
    const auto client_key = Keypair::generate();
    testing::EventLog events;
    worker.call([&] {
      server = std::move(*QuicTransport::create(worker.executor(), server_key));
      client = std::move(*QuicTransport::create(worker.executor(), client_key));
      server->set_listener_events(events.sink());
      return 0;
    });
    // UDP port 0 lets the system choose a free port, so the address to dial has to be read back
    // from the listener.
    auto id = worker.call([&] { return server->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")); });
    const auto address = worker.call([&] { return server->listen_addresses(*id).front(); });
    // Each dial is followed by taking its event before the next dial starts. That order is what
    // pairs sink_side with to_sink and echo_side with to_echo.
    to_sink = *worker.run([&]() { return client->dial(address, std::nullopt); });
    auto sink_side = events.take<IncomingEstablished>()->connection;
    to_echo = *worker.run([&]() { return client->dial(address, std::nullopt); });
    auto echo_side = events.take<IncomingEstablished>()->connection;
    worker.call([&] {
      asio::co_spawn(worker.executor(), serve_sink(sink_side), asio::detached);
      asio::co_spawn(worker.executor(), test_support::serve_echo(echo_side), asio::detached);
      return 0;
    });
  }
  // The handles are released on the worker, connections before the transports they came from,
  // while the worker is still running.
  ~Pair() {
    worker.call([&] {
      to_sink.reset();
      to_echo.reset();
      client.reset();
      server.reset();
      return 0;
    });
  }
};

// Built on first use and shared by both benchmarks, so key generation and the two dials stay
// outside the timed loops.
Pair& pair() {
  static Pair instance;
  return instance;
}

void BM_QuicBulkThroughput(benchmark::State& state) {
  auto& p = pair();
  // 32 MiB is 33554432 bytes: 2048 writes of 16 KiB or 512 of 64 KiB. A chunk size that does not
  // divide it would send more than the rate below counts.
  const size_t total = 32 << 20;
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(chunk, 0x5a);
  const auto block = rt::Bytes::adopt(std::move(bytes));
  for (auto _ : state) {
    const bool ok = p.worker.run([&]() -> asio::awaitable<bool> {
      auto stream = co_await p.to_sink->open_stream();
      if (!stream) co_return false;
      for (size_t sent = 0; sent < total; sent += chunk) {
        // write takes its argument by move, so it gets a copy and block remains for the next pass.
        auto piece = block;
        auto written = co_await (*stream)->write(std::move(piece));
        if (!written) co_return false;
      }
      (*stream)->close_write();
      auto end = co_await (*stream)->read_some();  // the sink ends its side once it has read everything
      co_return end.has_value();
    });
    if (!ok) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
// The transfer runs on the worker while this thread waits, so wall time is the meaningful measure,
// not this thread's CPU time.
BENCHMARK(BM_QuicBulkThroughput)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicStreamOpenEcho32(benchmark::State& state) {
  auto& p = pair();
  const auto payload = rt::Bytes::copy_from(std::string(32, 'e'));
  // Round trips run one after another, each on a new stream, so the result reflects latency rather
  // than parallel load.
  constexpr int ROUND_TRIPS = 200;
  for (auto _ : state) {
    const bool ok = p.worker.run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < ROUND_TRIPS; ++i) {
        auto stream = co_await p.to_echo->open_stream();
        if (!stream) co_return false;
        auto request = payload;
        auto written = co_await (*stream)->write(std::move(request));
        if (!written) co_return false;
        (*stream)->close_write();
        // The echo may come back in several pieces, so sizes are summed until the empty read. Only
        // the length is compared, not the content.
        size_t got = 0;
        for (;;) {
          auto data = co_await (*stream)->read_some();
          if (!data) co_return false;
          if (data->empty()) break;
          got += data->size();
        }
        if (got != payload.size()) co_return false;
      }
      co_return true;
    });
    if (!ok) state.SkipWithError("echo failed");
  }
  // Counts round trips, not iterations: 10 iterations report 2000 items.
  state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
}
BENCHMARK(BM_QuicStreamOpenEcho32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace netstack::quic
