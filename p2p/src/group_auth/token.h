#pragma once
// The group membership token: a statement that the owner of an identity key belongs to a group,
// signed with the group's Ed25519 secret key. Every member holds the group keypair, so each member
// issues its own token and checks the tokens of the others.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"
#include "runtime/expected.h"

namespace p2p::group_auth {

// The statement: whose identity key, which group. A plain value; any thread.
struct PeerGroupToken {
  std::string peer_public_key;  // public_key_text of the owner's identity public key
  std::string group_id;         // public_key_text of the group public key

  friend bool operator==(const PeerGroupToken&, const PeerGroupToken&) = default;
};

// The statement with the group's signature over token_bytes(token). 64 bytes when made here; a
// received one may have any length (verification then fails). A plain value; any thread.
struct SignedPeerGroupToken {
  PeerGroupToken token;
  std::vector<uint8_t> signature;

  friend bool operator==(const SignedPeerGroupToken&, const SignedPeerGroupToken&) = default;
};

// Why a received token was not accepted. The checks run in the order documented at
// verify_signed_token; the first that fails decides.
enum class TokenError { SignatureMismatch, PeerIdMismatch, GroupIdMismatch, DeserializationFailed };
std::string_view describe(TokenError error);

// Why token_bytes could not be built.
enum class TokenEncodingError {
  InvalidUtf8,  // a field is not valid UTF-8 text
};
std::string_view describe(TokenEncodingError error);

// The signed message: the compact JSON object {"peer_public_key":...,"group_id":...}, keys in that
// order, no whitespace, strings escaped as append_json_string writes them (122 bytes for two keys).
rt::Expected<std::string, TokenEncodingError> token_bytes(const PeerGroupToken& token);

// The local node's token: its identity key's text and `group_id`, signed with the group secret key.
rt::Expected<SignedPeerGroupToken, TokenEncodingError> create_signed_token(
    const netstack::Ed25519PublicKey& local_identity_key, const netstack::Keypair& group_keypair,
    std::string_view group_id);

// Checks a received token, in this order: token_bytes rebuilt from the parsed fields
// (DeserializationFailed), the signature over them by `group_public_key`, exactly 64 bytes
// (SignatureMismatch), peer_public_key as a strict-base64 Ed25519 curve point (DeserializationFailed),
// its peer id against `remote_peer` (PeerIdMismatch), group_id against `own_group_id` byte for byte
// (GroupIdMismatch). `remote_peer` must be the peer the transport authenticated, never one taken from
// the message. Pure; any thread.
rt::Expected<void, TokenError> verify_signed_token(std::string_view own_group_id,
                                                   const netstack::Ed25519PublicKey& group_public_key,
                                                   const netstack::PeerId& remote_peer,
                                                   const SignedPeerGroupToken& received);

}  // namespace p2p::group_auth
