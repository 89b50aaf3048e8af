// Cost of a log call that the filter rejects, against an empty loop, and of one that is written.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/log/logger.h"

// Counts heap allocations, to show that a filtered-out call makes none.
std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// GCC 12 takes these replacements for mismatched pairs once they are inlined; they are the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

// Reports allocations per iteration of the loop that ran since `before`.
void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs/iter"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) / static_cast<double>(state.iterations());
}

// Installed once for the whole program: INFO everywhere, DEBUG for one target, lines discarded.
void install_quiet_logger() {
  static bool installed = [] {
    auto filter = *rt::log::Filter::parse("info,p2p::swarm=debug");
    return rt::log::install_global(std::make_shared<rt::log::Logger>(
        std::move(filter), [](rt::log::Level, std::string_view, std::string_view line) {
          benchmark::DoNotOptimize(line.data());
        }));
  }();
  (void)installed;
}

void BM_EmptyLoop(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    ++value;
  }
}
BENCHMARK(BM_EmptyLoop);

// TRACE, which no directive enables: rejected by one relaxed load and a branch.
void BM_FilteredOutByLevel(benchmark::State& state) {
  install_quiet_logger();
  int value = 0;
  std::string peer = "12D3KooWExamplePeer";
  long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    P2P_TRACE("p2p::data_link::behaviour", "behaviour inbound", field("cid", value), field("peer", peer));
    ++value;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_FilteredOutByLevel);

// DEBUG passes the global level check (one target allows it) and is rejected by the target match.
void BM_FilteredOutByTarget(benchmark::State& state) {
  install_quiet_logger();
  int value = 0;
  std::string peer = "12D3KooWExamplePeer";
  long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    P2P_DEBUG("p2p::data_link::handler_msg_per_stream", "stream timeout", field("cid", value),
              field("peer", peer));
    ++value;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_FilteredOutByTarget);

// A line that is formatted and handed to the writer (which drops it).
void BM_Written(benchmark::State& state) {
  install_quiet_logger();
  int value = 0;
  std::string peer = "12D3KooWExamplePeer";
  long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    P2P_INFO("p2p::swarm", "Connection established", field("cid", value), field("peer", peer));
    ++value;
  }
  report_allocations(state, before);
}
BENCHMARK(BM_Written);

}  // namespace
