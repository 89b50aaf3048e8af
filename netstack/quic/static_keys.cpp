/*
 * Makes the 32-byte secrets, random or derived from the host identity, and pairs them into an
 * immutable, shared StaticKeys. Keys are moved, not copied, and each move wipes its source.
 */
#include "netstack/quic/static_keys.h"

#include <sodium.h>

#include <string_view>

#include "netstack/identity/sodium_init.h"

namespace netstack::quic {

SecretKey SecretKey::random() {
  ensure_sodium_initialised();
  SecretKey key;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return key;
}

SecretKey SecretKey::derived_from(const Keypair& host, std::span<const uint8_t> context) {
  ensure_sodium_initialised();
  Ed25519Signature signature = host.sign(context);
  SecretKey key;
  crypto_hash_sha256(key.bytes_.data(), signature.data(), signature.size());
  // The key is just the hash of this signature, so leftover signature bytes would reveal it.
  sodium_memzero(signature.data(), signature.size());
  return key;
}

// Moving a std::array of bytes copies them, so the source needs an explicit wipe.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this check a self-move would zero the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::shared_ptr<const StaticKeys> StaticKeys::for_host(const Keypair& host) {
  // Changing this text changes the reset key of every identity.
  static constexpr std::string_view RESET_CONTEXT = "libp2p quic stateless reset key";
  const auto context = std::span(reinterpret_cast<const uint8_t*>(RESET_CONTEXT.data()), RESET_CONTEXT.size());
  return std::make_shared<const StaticKeys>(StaticKeys{SecretKey::random(), SecretKey::derived_from(host, context)});
}

std::shared_ptr<const StaticKeys> StaticKeys::random() {
  return std::make_shared<const StaticKeys>(StaticKeys{SecretKey::random(), SecretKey::random()});
}

}  // namespace netstack::quic
