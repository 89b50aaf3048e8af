#pragma once
// The node's key operations: secret texts to keypairs, the text form of Ed25519 public keys, the group id
// and the node's default listen address. All functions run on any thread.
#include <string>
#include <string_view>

#include "netstack/identity/keypair.h"
#include "netstack/multiaddr/multiaddr.h"
#include "p2p/src/codec/base64.h"
#include "runtime/expected.h"

namespace p2p {

// Why a key text could not be read.
struct KeyTextError {
  enum class Kind {
    Base64,           // not strict unpadded base64; `base64` says why
    SecretKeyLength,  // decoded to other than 32 bytes
    PublicKey,        // not 32 bytes, or not a usable Ed25519 point
  };
  Kind kind;
  Base64Error base64 = Base64Error::InvalidCharacter;  // meaningful for Kind::Base64 only
};
// Display text: the base64 decoder's text, or "Key decoding error: failed to parse Ed25519 secret key"
// (or "... public key").
std::string describe(const KeyTextError& error);

// A new identity keypair from the operating system's cryptographic random source.
netstack::Keypair generate_identity_keypair();

// The keypair whose 32-byte Ed25519 secret key (RFC 8032 seed) the text holds in strict unpadded base64
// (43 characters). The decoded bytes are wiped before returning, on every path.
rt::Expected<netstack::Keypair, KeyTextError> keypair_from_secret_text(std::string_view text);
// The secret text of `keypair`, the inverse of keypair_from_secret_text. The caller wipes it.
std::string secret_text(const netstack::Keypair& keypair);

// The 43-character unpadded base64 form of a public key.
std::string public_key_text(const netstack::Ed25519PublicKey& key);

// Reads `public_key_text` back: strict base64, exactly 32 bytes that decode to an Ed25519 curve point
// (netstack::is_valid_public_key).
rt::Expected<netstack::Ed25519PublicKey, KeyTextError> public_key_from_text(std::string_view text);

// The group id: `public_key_text` of the group keypair's public key, the same on every member.
std::string group_id_of(const netstack::Keypair& group_keypair);

// "/ip4/0.0.0.0/udp/0/quic-v1": every IPv4 interface, a port the system chooses, QUIC v1. Parsed once
// on first use (safe under concurrent first use) and shared by the process; every use gets a copy.
struct DefaultListenAddress {
  netstack::Multiaddr get() const;
  operator netstack::Multiaddr() const { return get(); }
};
inline constexpr DefaultListenAddress DEFAULT_LISTEN_ADDRESS{};

}  // namespace p2p
