// Cost of a log call that the filter rejects, against an empty loop, and of one that is written.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/log/logger.h"

namespace {

// Installed once for the whole program: INFO everywhere, TRACE for one target, lines discarded.
void install_quiet_logger() {
  static bool installed = [] {
    auto filter = *rt::log::Filter::parse("info,p2p::swarm=trace");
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

// DEBUG while nothing anywhere logs DEBUG for this target's level: one relaxed load and a branch.
void BM_FilteredOutByLevel(benchmark::State& state) {
  install_quiet_logger();
  int value = 0;
  std::string peer = "12D3KooWExamplePeer";
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    P2P_DEBUG("p2p::data_link::behaviour", "behaviour inbound", field("cid", value), field("peer", peer));
    ++value;
  }
}
BENCHMARK(BM_FilteredOutByLevel);

// TRACE passes the global level check (one target allows it) and is rejected by the target match.
void BM_FilteredOutByTarget(benchmark::State& state) {
  install_quiet_logger();
  int value = 0;
  std::string peer = "12D3KooWExamplePeer";
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    P2P_TRACE("p2p::data_link::handler_msg_per_stream", "stream timeout", field("cid", value),
              field("peer", peer));
    ++value;
  }
}
BENCHMARK(BM_FilteredOutByTarget);

// A line that is formatted and handed to the writer (which drops it).
void BM_Written(benchmark::State& state) {
  install_quiet_logger();
  int value = 0;
  std::string peer = "12D3KooWExamplePeer";
  for (auto _ : state) {
    P2P_INFO("p2p::swarm", "Connection established", field("cid", value), field("peer", peer));
    ++value;
  }
}
BENCHMARK(BM_Written);

}  // namespace
