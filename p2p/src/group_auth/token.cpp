/*
 * Builds, signs and checks group membership tokens. create_signed_token and verify_signed_token
 * both get the signed message from token_bytes, so any change to its output makes tokens from
 * nodes with the old form fail verification. The verifier goes from the message to the signature,
 * then to the owner's key and peer id, and last to the group id, returning at the first failure.
 */
#include "p2p/src/group_auth/token.h"

#include "p2p/src/keys/keys.h"
#include "p2p/src/codec/json.h"

namespace p2p::group_auth {
namespace {

// The fixed length of an Ed25519 signature.
constexpr size_t SIGNATURE_LENGTH = 64;

}  // namespace

std::string_view describe(TokenError error) {
  switch (error) {
    case TokenError::SignatureMismatch: return "Signature does not match";
    case TokenError::PeerIdMismatch: return "Other party peer id does not match signed token content";
    case TokenError::GroupIdMismatch: return "Group id does not match signed token content";
    case TokenError::DeserializationFailed: return "Token deserialization failed";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new enumerator lacks a text.
  return "unknown token error";
}

std::string_view describe(TokenEncodingError error) {
  switch (error) {
    case TokenEncodingError::InvalidUtf8: return "token field is not valid UTF-8";
  }
  return "unknown token encoding error";
}

rt::Expected<std::string, TokenEncodingError> token_bytes(const PeerGroupToken& token) {
  // Checked before anything is written, so a failure never yields a partial message.
  if (!is_valid_utf8(token.peer_public_key) || !is_valid_utf8(token.group_id)) {
    return rt::unexpected(TokenEncodingError::InvalidUtf8);
  }
  std::string out;
  // The fixed text takes 36 bytes: 19 for the opening brace and first key, 12 for the second key,
  // 4 quotes around the values and the closing brace. Escapes can make the result longer than
  // reserved; the string then grows.
  out.reserve(40 + token.peer_public_key.size() + token.group_id.size());
  out += "{\"peer_public_key\":";
  append_json_string(out, token.peer_public_key);
  out += ",\"group_id\":";
  append_json_string(out, token.group_id);
  out += '}';
  return out;
}

rt::Expected<SignedPeerGroupToken, TokenEncodingError> create_signed_token(
    const netstack::Ed25519PublicKey& local_identity_key, const netstack::Keypair& group_keypair,
    std::string_view group_id) {
  SignedPeerGroupToken signed_token;
  signed_token.token = PeerGroupToken{public_key_text(local_identity_key), std::string(group_id)};
  auto message = token_bytes(signed_token.token);
  // Nothing is signed unless the message could be built, so a group_id that is not valid UTF-8
  // ends here.
  if (!message) return rt::unexpected(message.error());
  const auto signature = group_keypair.sign(
      std::span(reinterpret_cast<const uint8_t*>(message->data()), message->size()));
  signed_token.signature.assign(signature.begin(), signature.end());
  return signed_token;
}

rt::Expected<void, TokenError> verify_signed_token(std::string_view own_group_id,
                                                   const netstack::Ed25519PublicKey& group_public_key,
                                                   const netstack::PeerId& remote_peer,
                                                   const SignedPeerGroupToken& received) {
  // The message is rebuilt from the parsed fields, so the received text's spacing, key order and
  // escape spelling never matter.
  auto message = token_bytes(received.token);
  if (!message) return rt::unexpected(TokenError::DeserializationFailed);

  // The length is compared first, so verify_signature runs only on 64 bytes.
  if (received.signature.size() != SIGNATURE_LENGTH ||
      !netstack::verify_signature(
          group_public_key, std::span(reinterpret_cast<const uint8_t*>(message->data()), message->size()),
          received.signature)) {
    return rt::unexpected(TokenError::SignatureMismatch);
  }

  // Any curve point is accepted here; small-order keys were already refused by the signature check.
  const auto owner_key = public_key_from_text(received.token.peer_public_key);
  if (!owner_key) return rt::unexpected(TokenError::DeserializationFailed);

  // A valid signature shows only that the group issued the token. This comparison ties it to the
  // connection, so a member's token presented by a different peer is rejected.
  if (netstack::PeerId::from_public_key(*owner_key) != remote_peer) {
    return rt::unexpected(TokenError::PeerIdMismatch);
  }
  // Still needed after the signature check, because the group key can sign a token whose text
  // names another group.
  if (received.token.group_id != own_group_id) return rt::unexpected(TokenError::GroupIdMismatch);
  return {};
}

}  // namespace p2p::group_auth
