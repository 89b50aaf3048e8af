#pragma once
// libp2p peer ids: the multihash of a public key's protobuf encoding (identity multihash for Ed25519).
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/identity/keypair.h"
#include "runtime/expected.h"

namespace netstack {

// Failures across the stack are returned, never thrown, in one of two shapes:
// - a fixed kind is an enumeration with a display text, `std::string_view describe(FooError)`, as here;
// - a kind with more to say is a small struct `{Kind kind; ...}`. An underlying cause (an OS error, a
//   TLS error) is an rt::Error (runtime/error.h), optional where only some kinds have one (ListenError,
//   DialFailure); describe() prints the kind's text followed by the cause chain.
// Callers and tests compare kinds; only describe() turns an error into text.
enum class PeerIdError {
  Empty,
  TruncatedCode,
  MalformedCode,
  TruncatedLength,
  MalformedLength,
  IdentityTooLong,    // identity multihash over 42 bytes
  WrongSha256Length,  // sha2-256 digest not 32 bytes
  UnsupportedCode,    // neither identity nor sha2-256
  TruncatedDigest,
  TrailingBytes,
  InvalidBase58,  // the text is not strict base58btc
};
// Display text, e.g. "invalid peer id: truncated multihash code".
std::string_view describe(PeerIdError error);

// A peer id, held as its multihash bytes. Any thread; immutable.
class PeerId {
 public:
  // The id of an Ed25519 public key: identity multihash of PublicKey{Type=Ed25519, Data=key}.
  static PeerId from_public_key(const Ed25519PublicKey& key);
  // Parses multihash bytes (identity or sha2-256).
  static rt::Expected<PeerId, PeerIdError> from_bytes(std::span<const uint8_t> multihash);
  // Parses the base58btc text form ("12D3KooW...").
  static rt::Expected<PeerId, PeerIdError> from_base58(std::string_view text);

  const std::vector<uint8_t>& bytes() const { return multihash_; }
  std::string to_base58() const;
  std::string to_string() const { return to_base58(); }
  // The Ed25519 key inside an identity multihash, when the id carries one.
  std::optional<Ed25519PublicKey> ed25519_public_key() const;

  uint64_t multihash_code() const;
  std::span<const uint8_t> digest() const;

  friend bool operator==(const PeerId& a, const PeerId& b) { return a.multihash_ == b.multihash_; }
  // Ordered by multihash code, then digest length, then digest bytes.
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b);

 private:
  explicit PeerId(std::vector<uint8_t> multihash) : multihash_(std::move(multihash)) {}
  std::vector<uint8_t> multihash_;
};

}  // namespace netstack

template <>
struct std::hash<netstack::PeerId> {
  size_t operator()(const netstack::PeerId& id) const noexcept;
};
