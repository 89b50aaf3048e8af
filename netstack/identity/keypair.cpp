/*
 * Wraps libsodium's Ed25519 calls in a value type that owns its key bytes. A Keypair is made by
 * generate or from_seed, which initialise libsodium first; sign relies on that and does not repeat
 * it. The free functions take bare public keys, so they initialise it themselves. Destruction and
 * moving both end in wipe.
 */
#include "netstack/identity/keypair.h"

#include <sodium.h>

#include "netstack/identity/sodium_init.h"

namespace netstack {

Keypair Keypair::generate() {
  ensure_sodium_initialised();
  Keypair keypair;
  crypto_sign_ed25519_keypair(keypair.public_key_.data(), keypair.secret_.data());
  return keypair;
}

Keypair Keypair::from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium_initialised();
  Keypair keypair;
  crypto_sign_ed25519_seed_keypair(keypair.public_key_.data(), keypair.secret_.data(), seed.data());
  return keypair;
}

Keypair::Keypair(const Keypair& other) : secret_(other.secret_), public_key_(other.public_key_) {}

Keypair& Keypair::operator=(const Keypair& other) {
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
  }
  return *this;
}

// The arrays live inside the object, so there is no pointer to hand over: a move copies the bytes
// and then wipes the source.
Keypair::Keypair(Keypair&& other) noexcept : secret_(other.secret_), public_key_(other.public_key_) {
  other.wipe();
}

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  // Without this check, a self-move would wipe the only copy of the key.
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

Keypair::~Keypair() { wipe(); }

void Keypair::wipe() {
  // Unlike a plain memset, sodium_memzero is not dropped by the optimiser when the memory is not
  // read again.
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(public_key_.data(), public_key_.size());
}

// A view into this object, not a copy: it must not outlive the keypair, and it reads as zeros
// after a wipe.
std::span<const uint8_t, 32> Keypair::seed() const { return std::span<const uint8_t, 32>(secret_.data(), 32); }

Ed25519Signature Keypair::sign(std::span<const uint8_t> message) const {
  Ed25519Signature signature{};
  // The null argument is the optional output for the signature length, which is fixed at 64 bytes.
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

bool verify_signature(const Ed25519PublicKey& public_key, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  // Must come first: libsodium takes no signature length and reads 64 bytes from the pointer.
  if (signature.size() != crypto_sign_ed25519_BYTES) return false;
  ensure_sodium_initialised();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

bool is_valid_public_key(const Ed25519PublicKey& public_key) {
  ensure_sodium_initialised();
  // libsodium has no bare decode call; point addition decodes both operands first and fails exactly
  // when one is not on the curve. crypto_core_ed25519_is_valid_point would also refuse small-order and
  // mixed-order points, which are still curve points.
  std::array<uint8_t, crypto_core_ed25519_BYTES> sum{};
  return crypto_core_ed25519_add(sum.data(), public_key.data(), public_key.data()) == 0;
}

}  // namespace netstack
