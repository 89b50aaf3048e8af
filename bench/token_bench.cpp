// Group token verification against a bare libsodium signature check of the same message.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <array>

#include "netstack/identity/peer_id.h"
#include "p2p/src/group_auth/token.h"
#include "p2p/src/group_auth/token_text.h"
#include "p2p/src/keys/keys.h"

namespace {

using namespace p2p::group_auth;

// Everything the benchmarks read, prepared once: one token in its decoded form, as the message
// under the signature, and as the text sent on the wire.
struct Fixture {
  Fixture() {
    // Fixed seeds give the same keys on each run. The seed array is refilled between the two calls
    // so that the peer and the group get different keys.
    std::array<uint8_t, 32> seed;
    seed.fill(1);
    const auto identity = netstack::Keypair::from_seed(seed);
    seed.fill(2);
    const auto group = netstack::Keypair::from_seed(seed);
    group_key = group.public_key();
    group_id = p2p::public_key_text(group_key);
    peer = netstack::PeerId::from_public_key(identity.public_key());
    token = create_signed_token(identity.public_key(), group, group_id).value();
    message = token_bytes(token.token).value();
    wire = encode_signed_token(token).value();
  }

  netstack::Ed25519PublicKey group_key;
  std::string group_id;
  // The initialiser only fills the member until the constructor body assigns the real peer.
  netstack::PeerId peer = netstack::PeerId::from_public_key({});
  SignedPeerGroupToken token;
  std::string message;
  std::string wire;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The baseline: one signature check on a message that is already built, with no token handling
// around it.
void BM_SodiumVerifyDetached(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(f.token.signature.data(),
                                         reinterpret_cast<const unsigned char*>(f.message.data()),
                                         f.message.size(), f.group_key.data());
    benchmark::DoNotOptimize(rc);
  }
}

// Starts from the decoded token, so reading the text is not timed. The gap to the baseline is the
// cost of the work around the signature check.
void BM_VerifySignedToken(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto result = verify_signed_token(f.group_id, f.group_key, f.peer, f.token);
    benchmark::DoNotOptimize(result);
  }
}

// What a receiver does with the bytes of the stream: read the text, then verify.
void BM_DecodeAndVerify(benchmark::State& state) {
  const auto& f = fixture();
  const auto* text = reinterpret_cast<const uint8_t*>(f.wire.data());
  for (auto _ : state) {
    auto decoded = decode_signed_token(std::span(text, f.wire.size()));
    // The dereference relies on the fixture's own encoded token decoding successfully.
    auto result = verify_signed_token(f.group_id, f.group_key, f.peer, *decoded);
    benchmark::DoNotOptimize(result);
  }
}

// Decoding alone; together with BM_VerifySignedToken it shows how the time of BM_DecodeAndVerify
// divides.
void BM_DecodeSignedToken(benchmark::State& state) {
  const auto& f = fixture();
  const auto* text = reinterpret_cast<const uint8_t*>(f.wire.data());
  for (auto _ : state) {
    auto decoded = decode_signed_token(std::span(text, f.wire.size()));
    benchmark::DoNotOptimize(decoded);
  }
}

BENCHMARK(BM_SodiumVerifyDetached);
BENCHMARK(BM_VerifySignedToken);
BENCHMARK(BM_DecodeSignedToken);
BENCHMARK(BM_DecodeAndVerify);

}  // namespace
