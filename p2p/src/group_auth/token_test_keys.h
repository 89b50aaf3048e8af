#pragma once
// Fixed keys for the token tests. The identity and group seeds are the secret keys of RFC 8032 test
// vectors 1 and 2; the expected texts below were computed with an independent Ed25519 implementation
// (Python's `cryptography`).
#include <array>
#include <cstdint>
#include <string>

#include "netstack/identity/keypair.h"

namespace p2p::group_auth::test {

inline netstack::Keypair keypair_from(std::array<uint8_t, 32> seed) { return netstack::Keypair::from_seed(seed); }

inline netstack::Keypair identity_a() {
  return keypair_from({0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                       0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60});
}
inline netstack::Keypair group() {
  return keypair_from({0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3, 0x46, 0xec, 0x11, 0x4e, 0x0f,
                       0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab, 0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb});
}
inline netstack::Keypair identity_b() {
  std::array<uint8_t, 32> seed;
  seed.fill(0x0b);
  return keypair_from(seed);
}
inline netstack::Keypair other_group() {
  std::array<uint8_t, 32> seed;
  seed.fill(0x6f);
  return keypair_from(seed);
}

inline const std::string IDENTITY_A_TEXT = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";
inline const std::string GROUP_ID = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw";

// token_bytes of identity A's token in the group.
inline const std::string TOKEN_BYTES =
    R"({"peer_public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo","group_id":"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw"})";

// The group's signature over TOKEN_BYTES, as the decimal list of the wire text.
inline const std::string SIGNATURE_LIST =
    "195,72,148,93,75,68,251,170,30,67,106,212,203,197,63,229,238,253,22,169,176,12,189,154,15,229,229,110,173,88,182,"
    "168,152,19,18,247,242,129,210,124,222,101,251,122,122,147,71,229,198,112,136,42,218,252,5,225,12,63,183,227,130,"
    "35,36,13";

// The wire text of identity A's signed token.
inline const std::string WIRE_TEXT = R"({"token":)" + TOKEN_BYTES + R"(,"signature":[)" + SIGNATURE_LIST + "]}";

}  // namespace p2p::group_auth::test
