// Costs of the identity operations a connection set-up and a token check pay.
#include <benchmark/benchmark.h>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"

namespace {

// One keypair shared by the benchmarks that call this, generated on the first call. Later calls
// return the same object, so calling it inside a timed loop adds almost nothing.
const netstack::Keypair& bench_keypair() {
  static const netstack::Keypair keypair = netstack::Keypair::generate();
  return keypair;
}

void BM_PeerIdFromPublicKey(benchmark::State& state) {
  // Copied before the loop so that only the derivation of the id is timed.
  const auto key = bench_keypair().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(netstack::PeerId::from_public_key(key));
}
BENCHMARK(BM_PeerIdFromPublicKey);

void BM_PeerIdToBase58(benchmark::State& state) {
  const auto id = netstack::PeerId::from_public_key(bench_keypair().public_key());
  for (auto _ : state) benchmark::DoNotOptimize(id.to_base58());
}
BENCHMARK(BM_PeerIdToBase58);

void BM_PeerIdFromBase58(benchmark::State& state) {
  // The text is prepared up front, which keeps encoding out of the decoding figure.
  const std::string text = netstack::PeerId::from_public_key(bench_keypair().public_key()).to_base58();
  for (auto _ : state) benchmark::DoNotOptimize(netstack::PeerId::from_base58(text));
}
BENCHMARK(BM_PeerIdFromBase58);

void BM_PeerIdCompare(benchmark::State& state) {
  // Two separately generated keys, so the comparison is between different ids and not of one id
  // with itself.
  const auto a = netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());
  const auto b = netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());
  for (auto _ : state) benchmark::DoNotOptimize(a < b);
}
BENCHMARK(BM_PeerIdCompare);

void BM_Sign122Bytes(benchmark::State& state) {
  const std::vector<uint8_t> message(122, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(bench_keypair().sign(message));
}
BENCHMARK(BM_Sign122Bytes);

void BM_Verify122Bytes(benchmark::State& state) {
  const std::vector<uint8_t> message(122, 0x5a);
  // Signed once, outside the loop, over the same message and key, so the loop times a verification
  // that succeeds and not an early refusal.
  const auto signature = bench_keypair().sign(message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(netstack::verify_signature(bench_keypair().public_key(), message, signature));
  }
}
BENCHMARK(BM_Verify122Bytes);

}  // namespace
