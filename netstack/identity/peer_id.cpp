/*
 * Builds, checks, prints and compares peer ids, each held as one multihash: a varint code, a
 * varint digest length, then the digest. Text goes through decode_base58 into from_bytes, which
 * does the validation, while from_public_key writes a valid header itself. The accessors rely on
 * this: they read the header again through view_of on each call and do not check the result. A new
 * way to build an id therefore has to keep the same rules as from_bytes.
 */
#include "netstack/identity/peer_id.h"

#include <algorithm>

#include "netstack/encoding/varint.h"
#include "netstack/identity/base58.h"

namespace netstack {
namespace {

constexpr uint64_t IDENTITY_CODE = 0x00;
constexpr uint64_t SHA256_CODE = 0x12;
constexpr size_t SHA256_DIGEST_LENGTH = 32;
// libp2p inlines a key with the identity multihash only when its protobuf form is at most 42 bytes.
constexpr size_t MAX_INLINE_KEY_LENGTH = 42;
// protobuf PublicKey{Type = Ed25519 (1), Data = 32 bytes}: field 1 varint 1, field 2 length 32.
constexpr uint8_t ED25519_KEY_PREFIX[] = {0x08, 0x01, 0x12, 0x20};

struct MultihashView {
  uint64_t code;
  size_t digest_offset;
};

// Peer ids are only ever built from validated bytes, so the header always reads back.
MultihashView view_of(const std::vector<uint8_t>& multihash) {
  const auto code = read_varint(multihash);
  const auto length = read_varint(std::span(multihash).subspan(code->length));
  // For an Ed25519 id the header is 00 24, so the digest starts at 1 + 1 = 2.
  return {code->value, code->length + length->length};
}

}  // namespace

// The digest is the 4 prefix bytes plus the 32 key bytes, 36 (0x24) in all and under the 42-byte
// inline limit, so from_bytes accepts the 38-byte result. Both header values are below 0x80, so
// each is a one-byte varint and can be stored directly.
PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  std::vector<uint8_t> multihash{static_cast<uint8_t>(IDENTITY_CODE), 0x24};  // code, digest length 36
  multihash.insert(multihash.end(), std::begin(ED25519_KEY_PREFIX), std::end(ED25519_KEY_PREFIX));
  multihash.insert(multihash.end(), key.begin(), key.end());
  return PeerId(std::move(multihash));
}

std::string_view describe(PeerIdError error) {
  switch (error) {
    case PeerIdError::Empty: return "invalid peer id: empty multihash";
    case PeerIdError::TruncatedCode: return "invalid peer id: truncated multihash code";
    case PeerIdError::MalformedCode: return "invalid peer id: malformed multihash code";
    case PeerIdError::TruncatedLength: return "invalid peer id: truncated multihash length";
    case PeerIdError::MalformedLength: return "invalid peer id: malformed multihash length";
    case PeerIdError::IdentityTooLong: return "invalid peer id: identity multihash over 42 bytes";
    case PeerIdError::WrongSha256Length: return "invalid peer id: sha2-256 digest not 32 bytes";
    case PeerIdError::UnsupportedCode: return "invalid peer id: unsupported multihash code";
    case PeerIdError::TruncatedDigest: return "invalid peer id: digest truncated";
    case PeerIdError::TrailingBytes: return "invalid peer id: trailing bytes after the multihash digest";
    case PeerIdError::InvalidBase58: return "invalid peer id: not base58btc text";
  }
  return "invalid peer id";
}

rt::Expected<PeerId, PeerIdError> PeerId::from_bytes(std::span<const uint8_t> multihash) {
  if (multihash.empty()) return rt::unexpected(PeerIdError::Empty);
  VarintStatus status{};
  const auto code = read_varint(multihash, &status);
  if (!code) {
    return rt::unexpected(status == VarintStatus::Incomplete ? PeerIdError::TruncatedCode : PeerIdError::MalformedCode);
  }
  // With a lone code byte the subspan is empty, which is reported as TruncatedLength.
  const auto length = read_varint(multihash.subspan(code->length), &status);
  if (!length) {
    return rt::unexpected(status == VarintStatus::Incomplete ? PeerIdError::TruncatedLength
                                                             : PeerIdError::MalformedLength);
  }
  if (code->value == IDENTITY_CODE) {
    // The declared length is judged before the bytes present are counted, so 00 2b gives
    // IdentityTooLong even with no digest behind it.
    if (length->value > MAX_INLINE_KEY_LENGTH) return rt::unexpected(PeerIdError::IdentityTooLong);
  } else if (code->value == SHA256_CODE) {
    if (length->value != SHA256_DIGEST_LENGTH) return rt::unexpected(PeerIdError::WrongSha256Length);
  } else {
    return rt::unexpected(PeerIdError::UnsupportedCode);
  }
  const size_t header = code->length + length->length;
  // Cannot wrap below zero, as both varints were read out of these same bytes.
  const size_t available = multihash.size() - header;
  if (available < length->value) return rt::unexpected(PeerIdError::TruncatedDigest);
  if (available > length->value) return rt::unexpected(PeerIdError::TrailingBytes);
  return PeerId(std::vector<uint8_t>(multihash.begin(), multihash.end()));
}

rt::Expected<PeerId, PeerIdError> PeerId::from_base58(std::string_view text) {
  auto bytes = decode_base58(text);
  if (!bytes) return rt::unexpected(PeerIdError::InvalidBase58);
  return from_bytes(*bytes);
}

std::string PeerId::to_base58() const { return encode_base58(multihash_); }

std::optional<Ed25519PublicKey> PeerId::ed25519_public_key() const {
  if (multihash_code() != IDENTITY_CODE) return std::nullopt;
  const auto key = digest();
  // The size must be 4 + 32 = 36 and is tested first, so std::equal does not read past a shorter
  // digest.
  if (key.size() != sizeof ED25519_KEY_PREFIX + 32 ||
      !std::equal(std::begin(ED25519_KEY_PREFIX), std::end(ED25519_KEY_PREFIX), key.begin())) {
    return std::nullopt;
  }
  Ed25519PublicKey out{};
  std::copy(key.begin() + sizeof ED25519_KEY_PREFIX, key.end(), out.begin());
  return out;
}

uint64_t PeerId::multihash_code() const { return view_of(multihash_).code; }

// The span points into multihash_, so it must not outlive this id.
std::span<const uint8_t> PeerId::digest() const {
  return std::span(multihash_).subspan(view_of(multihash_).digest_offset);
}

// Because non-minimal varints are refused, equal code, length and digest mean equal bytes, so this
// order agrees with operator==.
std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
  if (auto order = a.multihash_code() <=> b.multihash_code(); order != 0) return order;
  const auto digest_a = a.digest();
  const auto digest_b = b.digest();
  // Digest lengths are compared as the multihash's 8-bit length field; every accepted length fits it.
  if (auto order = static_cast<uint8_t>(digest_a.size()) <=> static_cast<uint8_t>(digest_b.size()); order != 0) {
    return order;
  }
  return std::lexicographical_compare_three_way(digest_a.begin(), digest_a.end(), digest_b.begin(), digest_b.end());
}

}  // namespace netstack

// Hashes the same bytes that operator== compares, so equal ids hash alike; the string_view only
// borrows them, without a copy.
size_t std::hash<netstack::PeerId>::operator()(const netstack::PeerId& id) const noexcept {
  const auto& bytes = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
