#include "netstack/quic/static_keys.h"

#include <sodium.h>

#include "netstack/identity/sodium_init.h"

namespace netstack::quic {

SecretKey SecretKey::random() {
  ensure_sodium_initialised();
  SecretKey key;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::shared_ptr<const StaticKeys> StaticKeys::random() {
  return std::make_shared<const StaticKeys>(StaticKeys{SecretKey::random()});
}

}  // namespace netstack::quic
