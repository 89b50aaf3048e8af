/*
 * Exercises certificate checking and creation from both ends: fixed vectors with known peer ids,
 * certificates built with one chosen fault, damaged bytes, chains of the wrong length and times
 * around the validity window. Test data goes in as DER, and the outcome is either a peer id or one
 * exact CertificateError, so a refusal for the wrong reason fails too. The table-driven tests name
 * the running case with SCOPED_TRACE. Their ASSERT checks leave the whole test at the first
 * failure, so the remaining rows do not run then.
 */
#include "netstack/tls/certificate.h"

#include <gtest/gtest.h>

#include <string>

#include "netstack/tls/signed_key.h"
#include "netstack/tls/testing/test_certificates.h"

namespace netstack::tls {
namespace {



// Takes two digits at a time, so "3082" becomes the bytes 0x30 and 0x82. An odd last digit is
// dropped silently, and a pair that does not start with a hex digit makes std::stoi throw, which
// fails the test.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The four certificate vectors of libp2p tls/tls.md.
constexpr std::string_view ED25519_VECTOR =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
    "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
    "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
    "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
    "1606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4a"
    "bd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941ca"
    "c215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6"
    "b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb76"
    "4d322ea983ed36a31b77";
// The host key protobuf here is 95 bytes (04 5f), too long to be embedded in a peer id, so the id
// is a SHA-256 hash and its base58 form starts with "Qm". The Ed25519 protobuf above is only 36
// bytes (04 24) and is embedded whole, which gives the "12D3KooW" form.
constexpr std::string_view ECDSA_VECTOR =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
    "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
    "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
    "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
    "1606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a86"
    "48ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d5"
    "2da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350c"
    "e652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06"
    "082a8648ce3d04030203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d430220620"
    "5c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5088a";
// The host key protobuf starts 08 02 12 21: type 2 with 33 key bytes. It is well formed and
// parse_public_key accepts it, so the refusal has to come from the later choice of key types to
// verify.
constexpr std::string_view SECP256K1_VECTOR =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
    "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
    "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
    "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
    "1606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f0"
    "50263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc"
    "34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d040302"
    "0349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878"
    "338c7b15e7502888f6d45db387e5ae6b5d46899cef0";
// Carries the same certificate key and the same ECDSA host key as ECDSA_VECTOR, but another host
// signature. The structure parses, so only checking that signature can expose it.
constexpr std::string_view INVALID_VECTOR =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f"
    "310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30203112301006"
    "0355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200"
    "040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a65169"
    "1606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a86"
    "48ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d5"
    "2da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117"
    "dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06"
    "082a8648ce3d0403020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1"
    "d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0d0df";

TEST(CertificateTest, SpecificationVectors) {
  struct Case {
    const char* name;
    std::string_view hex;
    // A row sets either `peer` or `error`, never both; the loop dereferences `error` whenever
    // `peer` is empty.
    std::optional<std::string> peer;
    std::optional<CertificateError> error;
  };
  const Case cases[] = {
      {"ed25519", ED25519_VECTOR, "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", std::nullopt},
      {"ecdsa", ECDSA_VECTOR, "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE", std::nullopt},
      {"secp256k1 refused as unsupported", SECP256K1_VECTOR, std::nullopt, CertificateError::UnsupportedKeyType},
      {"invalid: host key did not sign", INVALID_VECTOR, std::nullopt, CertificateError::BadHostSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto der = from_hex(c.hex);
    auto result = verify_certificate(der, now_seconds());
    if (c.peer) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success. The streamed error is evaluated only when the assertion fails, so it is not read
      // from a successful result.
      ASSERT_TRUE(result.has_value()) << describe(result.error());
      EXPECT_EQ(result->to_base58(), *c.peer);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << describe(result.error());
    }
  }
}

// Round trip through our own generator and checker. The peer id must depend on the host key alone,
// although the certificate key changes with each call.
TEST(CertificateTest, GeneratedCertificateProvesTheHostKey) {
  const auto host = Keypair::generate();
  auto certified = CertifiedKey::generate(host);
  ASSERT_TRUE(certified.has_value()) << certified.error();
  auto peer = verify_certificate((*certified)->certificate_der(), now_seconds());
  ASSERT_TRUE(peer.has_value()) << describe(peer.error());
  EXPECT_EQ(*peer, PeerId::from_public_key(host.public_key()));
  // A fresh certificate key every time: two certificates for one host differ.
  auto again = CertifiedKey::generate(host);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)->certificate_der(), (*certified)->certificate_der());
}

TEST(CertificateTest, FaultyCertificatesAreRefused) {
  const auto host = Keypair::generate();
  const auto impostor = Keypair::generate();
  // The faulty validity windows end or begin a full hour away from this moment, so the time the
  // test itself takes cannot change an outcome.
  const time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    testing::TestCertificateOptions options;
    std::optional<CertificateError> error;  // nullopt: must be accepted
  };
  // Options left out keep their defaults, so a row departs from a good certificate in just the
  // fields it names. In the "not DER" row, 30 03 announces three content bytes but two follow, so
  // parse_signed_key fails. The 31-byte Ed25519 key gets through parse_public_key, which does not
  // check key sizes, and must be caught by a later length check. The RSA row has a meaningless key
  // and signature: the key type must be refused before either is used.
  const Case cases[] = {
      {"well-formed", {}, std::nullopt},
      {"extension marked critical is fine", {.extension_critical = true}, std::nullopt},
      {"no extension", {.with_extension = false}, CertificateError::MissingExtension},
      {"extension signed by another host key", {.extension_signer = &impostor}, CertificateError::BadHostSignature},
      {"certificate signed by another key", {.sign_with_other_key = true}, CertificateError::BadSelfSignature},
      {"unknown critical extension", {.unknown_critical_extension = true}, CertificateError::UnknownCriticalExtension},
      {"expired", {.not_before = now - 7200, .not_after = now - 3600}, CertificateError::Expired},
      {"not yet valid", {.not_before = now + 3600, .not_after = now + 7200}, CertificateError::NotYetValid},
      {"extension not DER", {.extension_value = std::vector<uint8_t>{0x30, 0x03, 0x04, 0x01}},
       CertificateError::MalformedExtension},
      {"extension with a 31-byte Ed25519 key",
       {.extension_value = encode_signed_key(encode_public_key(KeyType::Ed25519, std::vector<uint8_t>(31, 7)),
                                             std::vector<uint8_t>(64, 1))},
       CertificateError::MalformedExtension},
      {"extension with an RSA key",
       {.extension_value = encode_signed_key(encode_public_key(KeyType::Rsa, std::vector<uint8_t>(40, 7)),
                                             std::vector<uint8_t>(64, 1))},
       CertificateError::UnsupportedKeyType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same host key signs up to the point where a row overrides it, so an accepted certificate
    // must prove `host` in the comparison below.
    const auto made = testing::make_test_certificate(host, c.options);
    auto result = verify_certificate(made.certificate_der, now_seconds());
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << describe(result.error());
      EXPECT_EQ(*result, PeerId::from_public_key(host.public_key()));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << describe(result.error());
    }
  }
}

// Separates bytes that cannot be read, which give Malformed, from readable bytes whose signature
// is wrong.
TEST(CertificateTest, MalformedBytesAndChains) {
  const auto der = from_hex(ED25519_VECTOR);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto truncated = der;
  // The outer SEQUENCE starts 30 82 01 ae and so announces 430 content bytes. With the last one
  // gone only 429 remain, and the length check fails.
  truncated.resize(der.size() - 1);
  auto trailing = der;
  // The outer element still reads correctly here; the refusal depends on noticing that one byte is
  // left over after it.
  trailing.push_back(0);
  auto flipped_signature = der;
  // The last byte belongs to the final INTEGER of the ECDSA signature. Changing 0x77 to 0x76
  // leaves all tags and lengths intact, so the error must be BadSelfSignature and not Malformed.
  flipped_signature.back() ^= 0x01;
  const Case cases[] = {
      {"empty", {}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"garbage", std::vector<uint8_t>(300, 0x30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_certificate(c.bytes, now_seconds());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CertificateError::Malformed);
  }
  auto bad_signature = verify_certificate(flipped_signature, now_seconds());
  ASSERT_FALSE(bad_signature.has_value());
  EXPECT_EQ(bad_signature.error(), CertificateError::BadSelfSignature);

  // gnutls_datum_t holds a non-const pointer, hence the cast; the chain check takes const datums.
  // The datum owns nothing, so `der` must outlive it.
  const gnutls_datum_t one{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  // Both entries are the same valid certificate, so only their number can cause the refusal.
  const gnutls_datum_t two[] = {one, one};
  EXPECT_EQ(verify_certificate_chain({}, now_seconds()).error(), CertificateError::NoCertificate);
  EXPECT_EQ(verify_certificate_chain(two, now_seconds()).error(), CertificateError::TooManyCertificates);
  EXPECT_TRUE(verify_certificate_chain(std::span(&one, 1), now_seconds()).has_value());
}

// The first time is 1975-01-01T00:00:00Z, 13 hours before notBefore. The second, 157813200, is
// notBefore itself and must be accepted, so the lower bound is inclusive. The last is
// 4096-01-02T00:00:01Z, 11 hours and one second after notAfter; it does not fit in 32 bits, so
// time_t must be wider.
TEST(CertificateTest, ValidityWindowIsChecked) {
  const auto der = from_hex(ED25519_VECTOR);  // valid 1975-01-01T13:00:00Z to 4096-01-01T13:00:00Z
  const auto at = [](time_t t) { return std::chrono::sys_seconds(std::chrono::seconds(t)); };
  EXPECT_EQ(verify_certificate(der, at(157766400)).error(), CertificateError::NotYetValid);
  EXPECT_TRUE(verify_certificate(der, at(157813200)).has_value());
  EXPECT_EQ(verify_certificate(der, at(67090204801)).error(), CertificateError::Expired);
}

// The certificate bytes must come back unchanged from from_der, not re-encoded, since the
// signatures were made over the original encoding.
TEST(CertificateTest, LoadsForeignCertificateAndKey) {
  const auto host = Keypair::generate();
  const auto made = testing::make_test_certificate(host);
  auto loaded = CertifiedKey::from_der(made.certificate_der, made.private_key_der);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ((*loaded)->certificate_der(), made.certificate_der);
  std::vector<uint8_t> wrong_key = made.private_key_der;
  // Ten bytes cut the key's encoding short, so loading must report an error even though the
  // certificate is still good.
  wrong_key.resize(10);
  EXPECT_FALSE(CertifiedKey::from_der(made.certificate_der, wrong_key).has_value());
}

}  // namespace
}  // namespace netstack::tls
