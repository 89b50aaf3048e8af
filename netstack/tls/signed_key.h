#pragma once
// The libp2p public key extension of a TLS certificate: DER SignedKey{publicKey, signature} whose
// publicKey is the protobuf PublicKey{Type, Data} of the host key (libp2p tls/tls.md, peer-ids.md).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/identity/keypair.h"

namespace netstack::tls {

// OID 1.3.6.1.4.1.53594.1.1, dotted, as GnuTLS names extensions.
inline constexpr const char* LIBP2P_EXTENSION_OID = "1.3.6.1.4.1.53594.1.1";
// What the host key signs, followed by the certificate's DER SubjectPublicKeyInfo.
inline constexpr std::string_view SIGNATURE_PREFIX = "libp2p-tls-handshake:";

// The protobuf KeyType values.
enum class KeyType : uint64_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

// A parsed SignedKey; both spans point into the bytes it was parsed from.
struct SignedKeyView {
  std::span<const uint8_t> public_key;  // protobuf PublicKey
  std::span<const uint8_t> signature;
};

// A parsed protobuf PublicKey; `data` points into the bytes it was parsed from.
struct PublicKeyView {
  KeyType type;
  std::span<const uint8_t> data;
};

// Parses DER SignedKey: a SEQUENCE of exactly two OCTET STRINGs and nothing after it.
std::optional<SignedKeyView> parse_signed_key(std::span<const uint8_t> der);
std::vector<uint8_t> encode_signed_key(std::span<const uint8_t> public_key, std::span<const uint8_t> signature);

// Parses protobuf PublicKey: fields 1 (varint Type) and 2 (bytes Data), each exactly once, no others.
// A type number outside KeyType is refused.
std::optional<PublicKeyView> parse_public_key(std::span<const uint8_t> protobuf);
// The canonical protobuf encoding (Type first, then Data).
std::vector<uint8_t> encode_public_key(KeyType type, std::span<const uint8_t> data);

// The message the host key signs for a certificate whose SubjectPublicKeyInfo is `spki_der`.
std::vector<uint8_t> signed_message(std::span<const uint8_t> spki_der);
// The complete extension value binding `spki_der` to `host`.
std::vector<uint8_t> make_signed_key_extension(const Keypair& host, std::span<const uint8_t> spki_der);

}  // namespace netstack::tls
