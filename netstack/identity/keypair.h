#pragma once
// Ed25519 keypairs (RFC 8032) on libsodium. Secret bytes are wiped when a keypair is released or moved from.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/expected.h"

namespace netstack {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// Any thread; not internally locked (sign and verify are const).
class Keypair {
 public:
  // A new keypair from the system's cryptographic random source.
  static Keypair generate();
  // The keypair whose 32-byte seed (the RFC 8032 secret key) is `seed`.
  static Keypair from_seed(std::span<const uint8_t, 32> seed);

  Keypair(const Keypair& other);
  Keypair& operator=(const Keypair& other);
  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  ~Keypair();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The 32-byte seed. Callers that copy it wipe their copy.
  std::span<const uint8_t, 32> seed() const;
  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  Keypair() = default;
  void wipe();

  std::array<uint8_t, 64> secret_{};  // libsodium layout: seed followed by the public key
  Ed25519PublicKey public_key_{};
};

// Checks an Ed25519 signature of `message` by `public_key` (RFC 8032, libsodium's strict rules: canonical
// encodings, no small-order key or R). A signature that is not exactly 64 bytes long fails.
bool verify_signature(const Ed25519PublicKey& public_key, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature);

// Whether the 32 bytes decode to a point on the Ed25519 curve (RFC 8032 section 5.1.3). Small-order and
// non-canonically encoded points pass here; verify_signature refuses keys of that kind.
bool is_valid_public_key(const Ed25519PublicKey& public_key);

}  // namespace netstack
