/*
 * Builds a P-256 certificate that names itself as issuer, and returns it with its private key. A
 * new key is generated per call and its public part exported early, because the extension's
 * signature covers it. Fields and extensions are set next, and the certificate is signed after
 * them because that signature covers them all. A GnuTLS error ends the process, so later steps can
 * rely on earlier ones.
 */
#include "netstack/tls/testing/test_certificates.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "netstack/tls/gnutls_handles.h"
#include "netstack/tls/signed_key.h"

namespace netstack::tls::testing {
namespace {

void check(int rc, const char* what) {
  if (rc < 0) {
    std::fprintf(stderr, "test certificate: %s: %s\n", what, gnutls_strerror(rc));
    std::abort();
  }
}

// One key pair in two handle types: setting the certificate's key and exporting it take the x509
// form, signing takes the abstract one. The import copies the key, so signer does not depend on
// x509 staying alive.
struct Key {
  X509PrivkeyPtr x509 = make_x509_privkey();
  PrivkeyPtr signer = make_privkey();
  Key() {
    check(gnutls_x509_privkey_generate2(x509.get(), GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0),
          "generate");
    check(gnutls_privkey_import_x509(signer.get(), x509.get(), GNUTLS_PRIVKEY_IMPORT_COPY), "import");
  }
};

std::vector<uint8_t> to_vector(const GnutlsDatum& d) { return {d.datum.data, d.datum.data + d.datum.size}; }

}  // namespace

TestCertificate make_test_certificate(const Keypair& host, const TestCertificateOptions& options) {
  Key key;
  auto public_key = make_pubkey();
  check(gnutls_pubkey_import_privkey(public_key.get(), key.signer.get(), 0, 0), "public key");
  GnutlsDatum spki;
  check(gnutls_pubkey_export2(public_key.get(), GNUTLS_X509_FMT_DER, &spki.datum), "spki");
  const auto spki_bytes = to_vector(spki);

  auto crt = make_x509_crt();
  const std::array<uint8_t, 4> serial{0x12, 0x34, 0x56, 0x78};
  // X.509 allows extensions from version 3 on.
  check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
  check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()), "serial");
  check(gnutls_x509_crt_set_activation_time(crt.get(), options.not_before), "not before");
  check(gnutls_x509_crt_set_expiration_time(crt.get(), options.not_after), "not after");
  check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "test", 4), "dn");
  check(gnutls_x509_crt_set_key(crt.get(), key.x509.get()), "key");
  if (options.with_extension) {
    std::vector<uint8_t> value;
    // A given value takes precedence over extension_signer.
    if (options.extension_value) {
      value = *options.extension_value;
    } else {
      // The host's public key is named whoever signs, so a different signer gives a well-formed
      // extension whose signature does not verify.
      const Keypair& signer = options.extension_signer ? *options.extension_signer : host;
      value = encode_signed_key(encode_public_key(KeyType::Ed25519, host.public_key()),
                                signer.sign(signed_message(spki_bytes)));
    }
    check(gnutls_x509_crt_set_extension_by_oid(crt.get(), LIBP2P_EXTENSION_OID, value.data(), value.size(),
                                               options.extension_critical ? 1 : 0),
          "extension");
  }
  // A verifier must reject a critical extension it does not recognise, even when the value is
  // well-formed DER as here.
  if (options.unknown_critical_extension) {
    const uint8_t value[] = {0x05, 0x00};  // DER NULL
    check(gnutls_x509_crt_set_extension_by_oid(crt.get(), "1.3.6.1.4.1.99999.1", value, sizeof(value), 1),
          "critical extension");
  }
  if (options.sign_with_other_key) {
    // The issuer name still matches the subject, but the signature does not verify under the
    // certificate's own public key.
    Key other;
    check(gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), other.signer.get(), GNUTLS_DIG_SHA256, 0), "sign");
  } else {
    check(gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key.signer.get(), GNUTLS_DIG_SHA256, 0), "sign");
  }
  GnutlsDatum certificate;
  check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &certificate.datum), "export");
  GnutlsDatum private_key;
  check(gnutls_x509_privkey_export2_pkcs8(key.x509.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                          &private_key.datum),
        "export key");
  return TestCertificate{to_vector(certificate), to_vector(private_key)};
}

}  // namespace netstack::tls::testing
