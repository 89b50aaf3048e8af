/*
 * Converts between bytes and two nested formats: a DER SEQUENCE of two OCTET STRINGs, and inside
 * the first a protobuf with key type and key bytes. Reading goes through parse_signed_key, then
 * parse_public_key on its key part. Both check form only, not signatures, and return views into
 * the input, which must outlive them.
 */
#include "netstack/tls/signed_key.h"

#include "netstack/encoding/varint.h"
#include "netstack/tls/der.h"

namespace netstack::tls {
namespace {

// Writes the shortest form, as DerReader demands: 104 becomes 68, 170 becomes 81 aa, 300 becomes
// 82 01 2c.
void append_der_length(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  size_t count = 0;
  // Collects the low byte first; the loop below writes them in reverse, giving big-endian order.
  for (size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<uint8_t>(rest);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

void append_der(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> contents) {
  out.push_back(tag);
  append_der_length(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
}

}  // namespace

std::optional<SignedKeyView> parse_signed_key(std::span<const uint8_t> der) {
  DerReader outer(der);
  auto sequence = outer.next(DER_SEQUENCE);
  if (!sequence || !outer.empty()) return std::nullopt;
  DerReader fields(sequence->contents);
  auto public_key = fields.next(DER_OCTET_STRING);
  if (!public_key) return std::nullopt;
  auto signature = fields.next(DER_OCTET_STRING);
  if (!signature || !fields.empty()) return std::nullopt;
  return SignedKeyView{public_key->contents, signature->contents};
}

// With a 36-byte key and a 64-byte signature, `inner` is 38 + 66 = 104 bytes. It is built first
// because the outer length precedes it.
std::vector<uint8_t> encode_signed_key(std::span<const uint8_t> public_key, std::span<const uint8_t> signature) {
  std::vector<uint8_t> inner;
  append_der(inner, DER_OCTET_STRING, public_key);
  append_der(inner, DER_OCTET_STRING, signature);
  std::vector<uint8_t> out;
  append_der(out, DER_SEQUENCE, inner);
  return out;
}

// Accepts the two fields in either order, but refuses repeated, missing or unknown ones.
std::optional<PublicKeyView> parse_public_key(std::span<const uint8_t> protobuf) {
  std::optional<uint64_t> type;
  std::optional<std::span<const uint8_t>> data;
  while (!protobuf.empty()) {
    auto key = read_varint(protobuf);
    if (!key) return std::nullopt;
    protobuf = protobuf.subspan(key->length);
    if (key->value == 0x08) {  // field 1, varint
      auto value = read_varint(protobuf);
      if (!value || type) return std::nullopt;
      type = value->value;
      protobuf = protobuf.subspan(value->length);
    } else if (key->value == 0x12) {  // field 2, length-delimited
      auto length = read_varint(protobuf);
      if (!length || data) return std::nullopt;
      protobuf = protobuf.subspan(length->length);
      // Must come before first(), which is undefined beyond the end of the span.
      if (length->value > protobuf.size()) return std::nullopt;
      data = protobuf.first(length->value);
      protobuf = protobuf.subspan(length->value);
    } else {
      return std::nullopt;
    }
  }
  // Bounds the number before the cast to KeyType.
  if (!type || !data || *type > static_cast<uint64_t>(KeyType::Ecdsa)) return std::nullopt;
  return PublicKeyView{static_cast<KeyType>(*type), *data};
}

std::vector<uint8_t> encode_public_key(KeyType type, std::span<const uint8_t> data) {
  std::vector<uint8_t> out{0x08};
  append_varint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);
  append_varint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The prefix ties the signature to this use, so one made over other data does not fit.
std::vector<uint8_t> signed_message(std::span<const uint8_t> spki_der) {
  std::vector<uint8_t> message(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
  message.insert(message.end(), spki_der.begin(), spki_der.end());
  return message;
}

// Labels the key as Ed25519 without checking, so `host` must hold such a key.
std::vector<uint8_t> make_signed_key_extension(const Keypair& host, std::span<const uint8_t> spki_der) {
  const auto signature = host.sign(signed_message(spki_der));
  return encode_signed_key(encode_public_key(KeyType::Ed25519, host.public_key()), signature);
}

}  // namespace netstack::tls
