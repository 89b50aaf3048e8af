/*
 * Converts Ed25519 keys to and from base64 text and supplies the default listen address. Both
 * readers decode first, then require exactly 32 bytes, and report a base64 fault separately from a
 * wrong length. The secret reader also wipes its decoded buffer, while the public reader checks
 * that the bytes form a usable key.
 */
#include "p2p/src/keys/keys.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace p2p {
namespace {

// Wipes decoded key bytes when the scope ends, whichever way it ends.
class WipeOnExit {
 public:
  // Keeps a reference, so the vector must outlive this object and must not reallocate meanwhile,
  // or the old buffer would escape the wipe.
  explicit WipeOnExit(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // sodium_memzero is not optimised away, as a plain memset before deallocation might be.
  ~WipeOnExit() { sodium_memzero(bytes_.data(), bytes_.size()); }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

std::string describe(const KeyTextError& error) {
  switch (error.kind) {
    case KeyTextError::Kind::Base64:
      return std::string(describe(error.base64));
    case KeyTextError::Kind::SecretKeyLength:
      return "Key decoding error: failed to parse Ed25519 secret key";
    case KeyTextError::Kind::PublicKey:
      return "Key decoding error: failed to parse Ed25519 public key";
  }
  return "Key decoding error";
}

netstack::Keypair generate_identity_keypair() { return netstack::Keypair::generate(); }

rt::Expected<netstack::Keypair, KeyTextError> keypair_from_secret_text(std::string_view text) {
  auto decoded = decode_base64(text);
  if (!decoded) return rt::unexpected(KeyTextError{KeyTextError::Kind::Base64, decoded.error()});
  // Placed before the length check so that bytes of a wrong length are wiped too. Being declared
  // after `decoded`, it is destroyed first, while the buffer still exists.
  const WipeOnExit wipe(*decoded);
  if (decoded->size() != 32) return rt::unexpected(KeyTextError{KeyTextError::Kind::SecretKeyLength});
  return netstack::Keypair::from_seed(std::span<const uint8_t, 32>(decoded->data(), 32));
}

std::string secret_text(const netstack::Keypair& keypair) { return encode_base64(keypair.seed()); }

std::string public_key_text(const netstack::Ed25519PublicKey& key) { return encode_base64(key); }

rt::Expected<netstack::Ed25519PublicKey, KeyTextError> public_key_from_text(std::string_view text) {
  auto decoded = decode_base64(text);
  if (!decoded) return rt::unexpected(KeyTextError{KeyTextError::Kind::Base64, decoded.error()});
  if (decoded->size() != 32) return rt::unexpected(KeyTextError{KeyTextError::Kind::PublicKey});
  netstack::Ed25519PublicKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  // The length alone does not make a key: 32 bytes can still fail this check, and both faults
  // share one error kind.
  if (!netstack::is_valid_public_key(key)) return rt::unexpected(KeyTextError{KeyTextError::Kind::PublicKey});
  return key;
}

std::string group_id_of(const netstack::Keypair& group_keypair) { return public_key_text(group_keypair.public_key()); }

netstack::Multiaddr DefaultListenAddress::get() const {
  // The address is a constant, so a parse failure is a programming error and ends the process.
  static const netstack::Multiaddr address = [] {
    auto parsed = netstack::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1");
    if (!parsed) {
      std::fprintf(stderr, "default listen address does not parse: %s\n", std::string(netstack::describe(parsed.error())).c_str());
      std::abort();
    }
    return *parsed;
  }();
  return address;
}

}  // namespace p2p
