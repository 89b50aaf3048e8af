#pragma once
// The long-lived secrets of a transport's sockets: the key that seals Retry tokens and the key that
// derives stateless reset tokens from connection ids (RFC 9000 8.1.2, 10.3.2).
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "netstack/identity/keypair.h"

namespace netstack::quic {

// 32 secret bytes, wiped when released. Any thread; immutable after construction.
class SecretKey {
 public:
  static constexpr size_t SIZE = 32;

  // Fresh bytes from the system's cryptographic random source.
  static SecretKey random();
  // SHA-256 of the host key's (deterministic) Ed25519 signature over `context`: the same identity gives
  // the same key in every process, and nobody without the host key can compute it.
  static SecretKey derived_from(const Keypair& host, std::span<const uint8_t> context);

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  SecretKey() = default;

  std::array<uint8_t, SIZE> bytes_{};
};

// The keys every socket of one transport shares. Any thread; immutable.
struct StaticKeys {
  // Random per transport: a Retry token only has to survive one round trip to the same process.
  SecretKey retry_token;
  // Derived from the node identity, so a restarted node can still reset connections of its former self.
  SecretKey stateless_reset;

  // Keys for the node identity `host`.
  static std::shared_ptr<const StaticKeys> for_host(const Keypair& host);
  // Keys of a transport without a host key: the reset key is random too.
  static std::shared_ptr<const StaticKeys> random();
};

}  // namespace netstack::quic
