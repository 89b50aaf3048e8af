#include "netstack/identity/peer_id.h"

#include <algorithm>
#include <cstdio>

#include "netstack/encoding/varint.h"
#include "netstack/identity/base58.h"

namespace netstack {
namespace {

constexpr uint64_t kIdentityCode = 0x00;
constexpr uint64_t kSha256Code = 0x12;
constexpr size_t kSha256DigestLength = 32;
// libp2p inlines a key with the identity multihash only when its protobuf form is at most 42 bytes.
constexpr size_t kMaxInlineKeyLength = 42;
// protobuf PublicKey{Type = Ed25519 (1), Data = 32 bytes}: field 1 varint 1, field 2 length 32.
constexpr uint8_t kEd25519KeyPrefix[] = {0x08, 0x01, 0x12, 0x20};

struct MultihashView {
  uint64_t code;
  size_t digest_offset;
};

// Peer ids are only ever built from validated bytes, so the header always reads back.
MultihashView view_of(const std::vector<uint8_t>& multihash) {
  const auto code = read_varint(multihash);
  const auto length = read_varint(std::span(multihash).subspan(code->length));
  return {code->value, code->length + length->length};
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  std::vector<uint8_t> multihash{static_cast<uint8_t>(kIdentityCode), 0x24};  // code, digest length 36
  multihash.insert(multihash.end(), std::begin(kEd25519KeyPrefix), std::end(kEd25519KeyPrefix));
  multihash.insert(multihash.end(), key.begin(), key.end());
  return PeerId(std::move(multihash));
}

rt::Expected<PeerId, std::string> PeerId::from_bytes(std::span<const uint8_t> multihash) {
  if (multihash.empty()) return rt::unexpected(std::string("invalid peer id: empty multihash"));
  VarintStatus status{};
  const auto code = read_varint(multihash, &status);
  if (!code) {
    return rt::unexpected(std::string(status == VarintStatus::Incomplete ? "invalid peer id: truncated multihash code"
                                                                         : "invalid peer id: malformed multihash code"));
  }
  const auto length = read_varint(multihash.subspan(code->length), &status);
  if (!length) {
    return rt::unexpected(std::string(status == VarintStatus::Incomplete
                                          ? "invalid peer id: truncated multihash length"
                                          : "invalid peer id: malformed multihash length"));
  }
  if (code->value == kIdentityCode) {
    if (length->value > kMaxInlineKeyLength) {
      return rt::unexpected("invalid peer id: identity multihash of " + std::to_string(length->value) +
                            " bytes (at most 42 allowed)");
    }
  } else if (code->value == kSha256Code) {
    if (length->value != kSha256DigestLength) {
      return rt::unexpected("invalid peer id: sha2-256 digest of " + std::to_string(length->value) +
                            " bytes (32 expected)");
    }
  } else {
    return rt::unexpected("invalid peer id: unsupported multihash code " + hex(code->value));
  }
  const size_t header = code->length + length->length;
  const size_t available = multihash.size() - header;
  if (available < length->value) {
    return rt::unexpected("invalid peer id: digest truncated (" + std::to_string(available) + " of " +
                          std::to_string(length->value) + " bytes)");
  }
  if (available > length->value) {
    return rt::unexpected(std::string("invalid peer id: trailing bytes after the multihash digest"));
  }
  return PeerId(std::vector<uint8_t>(multihash.begin(), multihash.end()));
}

rt::Expected<PeerId, std::string> PeerId::from_base58(std::string_view text) {
  auto bytes = decode_base58(text);
  if (!bytes) return rt::unexpected("invalid peer id: " + describe(bytes.error()));
  return from_bytes(*bytes);
}

std::string PeerId::to_base58() const { return encode_base58(multihash_); }

std::optional<Ed25519PublicKey> PeerId::ed25519_public_key() const {
  if (multihash_code() != kIdentityCode) return std::nullopt;
  const auto key = digest();
  if (key.size() != sizeof kEd25519KeyPrefix + 32 ||
      !std::equal(std::begin(kEd25519KeyPrefix), std::end(kEd25519KeyPrefix), key.begin())) {
    return std::nullopt;
  }
  Ed25519PublicKey out{};
  std::copy(key.begin() + sizeof kEd25519KeyPrefix, key.end(), out.begin());
  return out;
}

uint64_t PeerId::multihash_code() const { return view_of(multihash_).code; }

std::span<const uint8_t> PeerId::digest() const {
  return std::span(multihash_).subspan(view_of(multihash_).digest_offset);
}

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

size_t std::hash<netstack::PeerId>::operator()(const netstack::PeerId& id) const noexcept {
  const auto& bytes = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
