// Broadcast channel: publish-to-receive cost on one thread, and latency across threads.
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/broadcast.h"

namespace {

using Clock = std::chrono::steady_clock;

// Publish one item, receive it, on the same thread (no waiting involved).
void BM_PublishReceiveSameThread(benchmark::State& state) {
  auto [tx, rx] = std::move(*rt::broadcast::channel<int>(16));
  tx.set_overflow(true);
  int value = 0;
  for (auto _ : state) {
    (void)tx.try_publish(value++);
    auto item = rx.try_recv();
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_PublishReceiveSameThread);

// The same through the blocking receive with a deadline and a cancellation token.
void BM_PublishBlockingReceiveSameThread(benchmark::State& state) {
  auto [tx, rx] = std::move(*rt::broadcast::channel<int>(16));
  tx.set_overflow(true);
  rt::CancellationToken token;
  int value = 0;
  for (auto _ : state) {
    (void)tx.try_publish(value++);
    auto outcome = rx.recv_until(Clock::now() + std::chrono::seconds(5), token);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_PublishBlockingReceiveSameThread);

// Round trip between two threads: ping on one channel, pong back on another; each iteration is
// two publish-to-wake-up hand-overs, so half of it is the one-way latency.
void BM_PingPongAcrossThreads(benchmark::State& state) {
  auto [ping_tx, ping_rx] = std::move(*rt::broadcast::channel<int>(16));
  auto [pong_tx, pong_rx] = std::move(*rt::broadcast::channel<int>(16));
  ping_tx.set_overflow(true);
  pong_tx.set_overflow(true);
  std::thread echo([ping_rx = std::move(ping_rx), pong_tx = std::move(pong_tx)]() mutable {
    for (;;) {
      auto outcome = ping_rx.recv_until(Clock::now() + std::chrono::seconds(30));
      if (outcome.kind != rt::broadcast::WaitKind::Item) return;
      (void)pong_tx.try_publish(*outcome.item);
    }
  });
  int value = 0;
  for (auto _ : state) {
    (void)ping_tx.try_publish(value++);
    auto outcome = pong_rx.recv_until(Clock::now() + std::chrono::seconds(30));
    benchmark::DoNotOptimize(outcome);
  }
  ping_tx.close();
  echo.join();
}
BENCHMARK(BM_PingPongAcrossThreads)->UseRealTime();

// Throughput of a producer thread into a receiver thread (overflow off: the producer waits for room).
void BM_StreamAcrossThreads(benchmark::State& state) {
  auto [tx, rx] = std::move(*rt::broadcast::channel<int>(64));
  std::atomic<long> received{0};
  std::thread reader([rx = std::move(rx), &received]() mutable {
    for (;;) {
      auto outcome = rx.recv_until(Clock::now() + std::chrono::seconds(30));
      if (outcome.kind != rt::broadcast::WaitKind::Item) return;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int value = 0;
  for (auto _ : state) (void)tx.publish_until(value++, Clock::now() + std::chrono::seconds(30));
  tx.close();
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamAcrossThreads)->UseRealTime();

}  // namespace
