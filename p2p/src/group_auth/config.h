#pragma once
// What the group authentication module is made from: the own group id and token, the keys behind
// them, and the time limits of its streams.
#include <chrono>
#include <string>

#include "netstack/identity/keypair.h"
#include "p2p/src/group_auth/token.h"
#include "runtime/duration.h"

namespace p2p::group_auth {

// Time limits of the exchange. Defaults are the protocol's; tests shorten them.
struct GroupAuthTimings {
  rt::Duration negotiation_timeout = std::chrono::seconds(10);  // for opening the outbound stream
  rt::Duration token_timeout = std::chrono::seconds(10);        // for the peer's token, from its stream's negotiation
  rt::Duration first_retry_pause = std::chrono::milliseconds(500);  // before asking again after a failed stream
  rt::Duration max_retry_pause = std::chrono::seconds(30);          // the pause doubles up to this
};

// Made once per node. A plain value; any thread. The group secret stays in the module: handlers copy
// only the group's public key.
struct GroupAuthConfig {
  std::string group_id;                        // the own group id: public_key_text of the group public key
  SignedPeerGroupToken own_token;              // sent to every peer
  netstack::Ed25519PublicKey local_public_key; // the node's identity key, the token's subject
  netstack::Keypair group_keypair;             // after construction only its public half is used
  GroupAuthTimings timings;
};

}  // namespace p2p::group_auth
