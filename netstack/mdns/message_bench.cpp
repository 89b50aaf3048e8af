// Cost of reading one mDNS response (the js peer's, captured) and of building our own.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "netstack/mdns/protocol.h"

namespace {

// Binary mode keeps the stream from translating line endings, so the bytes stay as they were on
// the wire.
std::vector<uint8_t> js_response() {
  std::ifstream file(MDNS_FUZZ_CORPUS_DIR "/js_response.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void ParseAndReadJsResponse(benchmark::State& state) {
  // Loaded before the timed loop, so file access does not count towards the cost of parsing.
  const auto wire = js_response();
  for (auto _ : state) {
    auto message = netstack::mdns::parse_dns_message(wire);
    auto announced = netstack::mdns::read_announced_addresses(*message);
    benchmark::DoNotOptimize(announced);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(ParseAndReadJsResponse);

void BuildResponse(benchmark::State& state) {
  netstack::Ed25519PublicKey key{};
  // A fixed fill byte gives the same key in every run, and the addresses are built ahead of the
  // timed loop.
  key.fill(7);
  auto peer = netstack::PeerId::from_public_key(key);
  std::vector<netstack::Multiaddr> addresses;
  for (int i = 1; i <= state.range(0); ++i) {
    addresses.push_back(
        *netstack::Multiaddr::parse("/ip4/10.0.0." + std::to_string(i) + "/udp/4001/quic-v1/p2p/" + peer.to_base58()));
  }
  for (auto _ : state) {
    auto packets = netstack::mdns::build_responses("abcdefghijklmnopqrstuvwxyz012345", addresses, 120);
    benchmark::DoNotOptimize(packets);
  }
}
// Each Arg becomes state.range(0), so the benchmark runs with 2 addresses and again with 8.
BENCHMARK(BuildResponse)->Arg(2)->Arg(8);

}  // namespace
