#pragma once
// The long-lived secrets of a transport's sockets: the key that seals Retry tokens (RFC 9000 8.1.2).
#include <array>
#include <cstdint>
#include <memory>

namespace netstack::quic {

// 32 secret bytes, wiped when released. Any thread; immutable after construction.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  // Fresh bytes from the system's cryptographic random source.
  static SecretKey random();

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  SecretKey() = default;

  std::array<uint8_t, kSize> bytes_{};
};

// The keys every socket of one transport shares. Any thread; immutable.
struct StaticKeys {
  // Random per transport: a Retry token only has to survive one round trip to the same process.
  SecretKey retry_token;

  static std::shared_ptr<const StaticKeys> random();
};

}  // namespace netstack::quic
