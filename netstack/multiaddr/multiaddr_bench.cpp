// Costs of reading and writing the addresses that mDNS records and dials carry.
#include <benchmark/benchmark.h>

#include "netstack/multiaddr/multiaddr.h"

namespace {

// Ends in a /p2p component, so the runs that use it include the cost of handling a peer id.
constexpr const char* ADDRESS =
    "/ip4/192.168.1.5/udp/51000/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv";

void BM_MultiaddrParseText(benchmark::State& state) {
  // DoNotOptimize keeps the unused result, and with it the call, from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(netstack::Multiaddr::parse(ADDRESS));
}
BENCHMARK(BM_MultiaddrParseText);

void BM_MultiaddrToString(benchmark::State& state) {
  // Parsed outside the loop, so only the formatting is timed.
  const auto address = *netstack::Multiaddr::parse(ADDRESS);
  for (auto _ : state) benchmark::DoNotOptimize(address.to_string());
}
BENCHMARK(BM_MultiaddrToString);

void BM_MultiaddrFromBytes(benchmark::State& state) {
  const auto bytes = netstack::Multiaddr::parse(ADDRESS)->to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(netstack::Multiaddr::from_bytes(bytes));
}
BENCHMARK(BM_MultiaddrFromBytes);

void BM_MultiaddrIp6ToString(benchmark::State& state) {
  // Two zero runs of equal length make the formatter's run search compare candidates.
  const auto address = *netstack::Multiaddr::parse("/ip6/2001:db8::1:0:0:1/udp/4242/quic-v1");
  for (auto _ : state) benchmark::DoNotOptimize(address.to_string());
}
BENCHMARK(BM_MultiaddrIp6ToString);

}  // namespace
