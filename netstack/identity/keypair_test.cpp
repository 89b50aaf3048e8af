/*
 * Tests key derivation, signing and verification against the RFC 8032 vectors, then the handling
 * of key bytes over a keypair's life. The same vectors serve as fixed keys in the later tests, so
 * expected values come from the RFC and not from the code under test. The wiping tests look at the
 * bytes left behind after a move or a destructor call, and the last test covers the curve check on
 * bare public keys.
 */
#include "netstack/identity/keypair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "netstack/identity/test_hex.h"

namespace netstack {
namespace {

using test::array_from_hex;
using test::from_hex;

// All fields but `name` are hex text, decoded in the tests: 32 bytes each for seed and public key,
// 64 for the signature.
struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Vector RFC8032[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

// Also true for an empty span; the callers here pass 32-byte keys and seeds.
bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(Keypair, DerivesRfc8032KeysAndSignatures) {
  for (const auto& v : RFC8032) {
    SCOPED_TRACE(v.name);
    const auto seed = array_from_hex<32>(v.seed);
    const Keypair keypair = Keypair::from_seed(seed);
    EXPECT_EQ(keypair.public_key(), array_from_hex<32>(v.public_key));
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), keypair.seed().begin()));

    const auto message = from_hex(v.message);
    // Ed25519 signing uses no randomness, so the same seed and message must give exactly the
    // signature in the RFC.
    const Ed25519Signature signature = keypair.sign(message);
    EXPECT_EQ(signature, array_from_hex<64>(v.signature));
    EXPECT_TRUE(verify_signature(keypair.public_key(), message, signature));
  }
}

TEST(Keypair, VerifyRejectsAlteredInputs) {
  const Keypair keypair = Keypair::from_seed(array_from_hex<32>(RFC8032[2].seed));
  const Keypair other = Keypair::from_seed(array_from_hex<32>(RFC8032[1].seed));
  const std::vector<uint8_t> message = from_hex(RFC8032[2].message);
  const Ed25519Signature good = keypair.sign(message);
  // Shows that the unaltered inputs verify, so each refusal below comes from the one thing its
  // case changes.
  ASSERT_TRUE(verify_signature(keypair.public_key(), message, good));

  auto flipped_signature = std::vector<uint8_t>(good.begin(), good.end());
  // Byte 10 lies in the first half of the signature, the encoded point R.
  flipped_signature[10] ^= 0x01;
  auto flipped_message = message;
  // Needs a message that is not empty; this vector's is af82, which becomes 2f82.
  flipped_message[0] ^= 0x80;
  auto longer_message = message;
  longer_message.push_back(0);
  const std::vector<uint8_t> short_signature(good.begin(), good.end() - 1);
  auto long_signature = std::vector<uint8_t>(good.begin(), good.end());
  // The first 64 bytes are still a valid signature, so it is the length check that has to refuse
  // this one.
  long_signature.push_back(0);

  struct Case {
    const char* name;
    Ed25519PublicKey key;
    std::vector<uint8_t> message;
    std::vector<uint8_t> signature;
  };
  // Each case swaps one of key, message or signature and keeps the other two as they were signed.
  const Case cases[] = {
      {"flipped signature bit", keypair.public_key(), message, flipped_signature},
      {"flipped message bit", keypair.public_key(), flipped_message, {good.begin(), good.end()}},
      {"extra message byte", keypair.public_key(), longer_message, {good.begin(), good.end()}},
      {"other key", other.public_key(), message, {good.begin(), good.end()}},
      {"63-byte signature", keypair.public_key(), message, short_signature},
      {"65-byte signature", keypair.public_key(), message, long_signature},
      {"empty signature", keypair.public_key(), message, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_signature(c.key, c.message, c.signature));
  }
}

TEST(Keypair, GeneratedKeysAreDistinctAndConsistent) {
  const Keypair a = Keypair::generate();
  const Keypair b = Keypair::generate();
  // Two random 32-byte seeds have a negligible chance of being equal, so a match would mean that
  // the generator repeats itself.
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_FALSE(all_zero(a.seed()));
  // The public key is the one RFC 8032 derives from the generated seed.
  EXPECT_EQ(Keypair::from_seed(a.seed()).public_key(), a.public_key());
  const std::vector<uint8_t> message{1, 2, 3};
  EXPECT_TRUE(verify_signature(a.public_key(), message, a.sign(message)));
  // A signature is bound to its signer: the same message and signature fail under the other key.
  EXPECT_FALSE(verify_signature(b.public_key(), message, a.sign(message)));
}

TEST(Keypair, CopyKeepsBothAndMoveWipesTheSource) {
  const auto seed = array_from_hex<32>(RFC8032[0].seed);
  const auto public_key = array_from_hex<32>(RFC8032[0].public_key);

  Keypair original = Keypair::from_seed(seed);
  // Taken before the move below, because `original` holds only zeros after it.
  Keypair copy = original;
  EXPECT_EQ(copy.public_key(), public_key);
  // Copying, unlike moving, must leave the source intact.
  EXPECT_EQ(original.public_key(), public_key);

  Keypair moved = std::move(original);
  EXPECT_EQ(moved.public_key(), public_key);
  // The seed is compared as well as the public key, since the two are stored in separate arrays
  // and both have to arrive.
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), moved.seed().begin()));
  EXPECT_TRUE(all_zero(original.seed()));  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(all_zero(original.public_key()));

  // Starts with a key of its own, so the move assignment has to replace existing bytes and not
  // just fill an empty object.
  Keypair assigned = Keypair::generate();
  assigned = std::move(copy);
  EXPECT_EQ(assigned.public_key(), public_key);
  EXPECT_TRUE(all_zero(copy.seed()));  // NOLINT(bugprone-use-after-move): checking the wipe
}

TEST(Keypair, DestructionWipesTheSecret) {
  const auto seed = array_from_hex<32>(RFC8032[1].seed);
  // Raw bytes with the size and alignment of a Keypair. Placement new builds the object here, so
  // its memory can still be examined once the object is gone.
  alignas(Keypair) unsigned char storage[sizeof(Keypair)];
  auto* keypair = new (storage) Keypair(Keypair::from_seed(seed));
  // Proves that the search does find the seed while the keypair is alive; without it, the check
  // after destruction could pass for the wrong reason.
  ASSERT_NE(std::search(storage, storage + sizeof storage, seed.begin(), seed.end()), storage + sizeof storage);
  // Called by hand because placement new has no matching delete; the byte array itself runs no
  // Keypair destructor, so the object is destroyed once.
  keypair->~Keypair();
  // The storage outlives the object; a wipe the compiler could drop as a dead store would fail here.
  EXPECT_EQ(std::search(storage, storage + sizeof storage, seed.begin(), seed.end()), storage + sizeof storage);
}

TEST(Keypair, PublicKeyValidity) {
  struct Case {
    const char* name;
    Ed25519PublicKey key;
    bool valid;
  };
  // The hex keys hold the y coordinate with its lowest byte first, so "01" followed by zeros means
  // y = 1. About half of all y values have no matching x on the curve, which is why small numbers
  // such as 2 and 7 fail while 3 passes.
  const Case cases[] = {
      {"RFC 8032 key", array_from_hex<32>(RFC8032[0].public_key), true},
      {"generated key", Keypair::generate().public_key(), true},
      // Small order, but a curve point; signature verification is what refuses it.
      {"neutral element",
       array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000"), true},
      {"y = 2 is not on the curve",
       array_from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000"), false},
      {"y = 7 is not on the curve",
       array_from_hex<32>("0700000000000000000000000000000000000000000000000000000000000000"), false},
      {"y = 3 is on the curve",
       array_from_hex<32>("0300000000000000000000000000000000000000000000000000000000000000"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_public_key(c.key), c.valid);
  }
}

}  // namespace
}  // namespace netstack
