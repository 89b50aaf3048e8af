/*
 * Makes and checks the self-signed certificates that tie a TLS key to a libp2p host key.
 * verify_certificate() splits the raw DER to get the exact signed bytes, lets GnuTLS parse the
 * same input, then checks dates, self-signature and extensions in that order before
 * peer_from_extension() proves the host key and derives the PeerId. The first failed check decides
 * the error. CertifiedKey::generate() goes the other way: the host key signs a fresh certificate
 * key, and the finished certificate must pass verify_certificate() before it is loaded. Comparing
 * the proven PeerId with an expected one is left to the caller.
 */
#include "netstack/tls/certificate.h"

#include <array>
#include <cstring>
#include <optional>

#include <gnutls/crypto.h>

#include "netstack/tls/der.h"
#include "netstack/tls/signed_key.h"

namespace netstack::tls {
namespace {

constexpr time_t NOT_BEFORE = 157766400;    // 1975-01-01T00:00:00Z
// Needs a 64-bit time_t: 67090118400 does not fit in 32 bits.
constexpr time_t NOT_AFTER = 67090118400;   // 4096-01-01T00:00:00Z

// Extensions that may be critical without making us refuse: ours, and the two whose meaning for a
// self-signed end-entity certificate we know (they constrain nothing we rely on).
constexpr std::array<std::string_view, 3> UNDERSTOOD_CRITICAL = {LIBP2P_EXTENSION_OID, "2.5.29.19", "2.5.29.15"};

// The datum borrows the bytes, which must outlive its use. The cast is needed because
// gnutls_datum_t has a non-const pointer; callers here pass it only as input.
gnutls_datum_t datum_of(std::span<const uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// The pieces of the raw certificate that the checks need as exact bytes.
struct CertificateParts {
  std::span<const uint8_t> tbs;        // TBSCertificate, signed by the certificate key
  std::span<const uint8_t> spki;       // SubjectPublicKeyInfo, what the host key signs
  std::span<const uint8_t> signature;  // signatureValue bits
};

// The returned spans point into `der` and are valid only as long as that buffer. Bytes left over
// after the outer sequence or after the signature give nullopt.
std::optional<CertificateParts> split_certificate(std::span<const uint8_t> der) {
  DerReader top(der);
  auto certificate = top.next(DER_SEQUENCE);
  if (!certificate || !top.empty()) return std::nullopt;
  DerReader fields(certificate->contents);
  auto tbs = fields.next(DER_SEQUENCE);
  auto outer_algorithm = fields.next(DER_SEQUENCE);
  auto signature = fields.next(DER_BIT_STRING);
  if (!tbs || !outer_algorithm || !signature || !fields.empty()) return std::nullopt;
  // The first content byte of a BIT STRING counts the unused bits in its last byte. With 0
  // required here, a 72-byte content yields a 71-byte signature through subspan(1) below.
  if (signature->contents.empty() || signature->contents[0] != 0) return std::nullopt;  // whole bytes only

  DerReader tbs_fields(tbs->contents);
  // A v1 certificate leaves the version field out, so it is skipped only when its tag is present.
  if (tbs_fields.peek_tag() == DER_CONTEXT0) tbs_fields.next();
  auto serial = tbs_fields.next(DER_INTEGER);
  auto inner_algorithm = tbs_fields.next(DER_SEQUENCE);
  auto issuer = tbs_fields.next(DER_SEQUENCE);
  auto validity = tbs_fields.next(DER_SEQUENCE);
  auto subject = tbs_fields.next(DER_SEQUENCE);
  auto spki = tbs_fields.next(DER_SEQUENCE);
  if (!serial || !inner_algorithm || !issuer || !validity || !subject || !spki) return std::nullopt;
  // RFC 5280 4.1.1.2: the two algorithm identifiers must be the same.
  if (inner_algorithm->encoding.size() != outer_algorithm->encoding.size() ||
      std::memcmp(inner_algorithm->encoding.data(), outer_algorithm->encoding.data(),
                  inner_algorithm->encoding.size()) != 0) {
    return std::nullopt;
  }
  // tbs and spki keep their tag and length, because the signatures cover the whole encoded element
  // and not just its contents.
  return CertificateParts{tbs->encoding, spki->encoding, signature->contents.subspan(1)};
}

// Takes the unhashed data, since GnuTLS applies the hash that `algorithm` names. A negative return
// of any kind counts as false.
bool verify_with_gnutls(gnutls_pubkey_t key, gnutls_sign_algorithm_t algorithm, std::span<const uint8_t> data,
                        std::span<const uint8_t> signature) {
  const gnutls_datum_t data_datum = datum_of(data);
  const gnutls_datum_t signature_datum = datum_of(signature);
  return gnutls_pubkey_verify_data2(key, algorithm, 0, &data_datum, &signature_datum) >= 0;
}

// The extension carries a host public key and its signature over a message built from `spki`. A
// valid signature shows that the host key's holder vouched for this certificate key, so the PeerId
// may be derived from the host key.
rt::Expected<PeerId, CertificateError> peer_from_extension(std::span<const uint8_t> extension,
                                                           std::span<const uint8_t> spki) {
  auto signed_key = parse_signed_key(extension);
  if (!signed_key) return rt::unexpected(CertificateError::MalformedExtension);
  auto public_key = parse_public_key(signed_key->public_key);
  if (!public_key) return rt::unexpected(CertificateError::MalformedExtension);
  const auto message = signed_message(spki);

  switch (public_key->type) {
    case KeyType::Ed25519: {
      // Must come before the memcpy, which reads key.size() bytes whatever the input holds.
      if (public_key->data.size() != 32) return rt::unexpected(CertificateError::MalformedExtension);
      Ed25519PublicKey key;
      std::memcpy(key.data(), public_key->data.data(), key.size());
      if (!verify_signature(key, message, signed_key->signature)) {
        return rt::unexpected(CertificateError::BadHostSignature);
      }
      return PeerId::from_public_key(key);
    }
    case KeyType::Ecdsa: {
      auto key = make_pubkey();
      const gnutls_datum_t key_der = datum_of(public_key->data);
      // The type label comes from the peer, so the algorithm is checked as well: an RSA key in DER
      // form would import without error but is refused here.
      if (!key || gnutls_pubkey_import(key.get(), &key_der, GNUTLS_X509_FMT_DER) < 0 ||
          gnutls_pubkey_get_pk_algorithm(key.get(), nullptr) != GNUTLS_PK_ECDSA) {
        return rt::unexpected(CertificateError::MalformedExtension);
      }
      // libp2p ECDSA host keys sign the SHA-256 digest of the message.
      if (!verify_with_gnutls(key.get(), GNUTLS_SIGN_ECDSA_SHA256, message, signed_key->signature)) {
        return rt::unexpected(CertificateError::BadHostSignature);
      }
      // Keys whose protobuf form exceeds 42 bytes are named by their sha2-256 multihash.
      const auto canonical = encode_public_key(KeyType::Ecdsa, public_key->data);
      // Multihash header: 0x12 names sha2-256 and 0x20 is the digest length, 32, which makes 34
      // bytes in all. The digest goes in at offset 2.
      std::vector<uint8_t> multihash{0x12, 0x20};
      multihash.resize(2 + 32);
      gnutls_hash_fast(GNUTLS_DIG_SHA256, canonical.data(), canonical.size(), multihash.data() + 2);
      auto peer = PeerId::from_bytes(multihash);
      if (!peer) return rt::unexpected(CertificateError::MalformedExtension);
      return *peer;
    }
    case KeyType::Rsa:
    case KeyType::Secp256k1:
      break;
  }
  return rt::unexpected(CertificateError::UnsupportedKeyType);
}

}  // namespace

std::string_view describe(CertificateError error) {
  switch (error) {
    case CertificateError::NoCertificate: return "the peer presented no certificate";
    case CertificateError::TooManyCertificates: return "the peer presented more than one certificate";
    case CertificateError::Malformed: return "malformed certificate";
    case CertificateError::NotYetValid: return "certificate not yet valid";
    case CertificateError::Expired: return "certificate expired";
    case CertificateError::BadSelfSignature: return "certificate self-signature invalid";
    case CertificateError::MissingExtension: return "certificate lacks the libp2p public key extension";
    case CertificateError::DuplicateExtension: return "certificate carries the libp2p extension twice";
    case CertificateError::UnknownCriticalExtension: return "certificate has an unknown critical extension";
    case CertificateError::MalformedExtension: return "malformed libp2p public key extension";
    case CertificateError::UnsupportedKeyType: return "unsupported host key type";
    case CertificateError::BadHostSignature: return "host key signature over the certificate key invalid";
    case CertificateError::PeerIdMismatch: return "peer id mismatch";
  }
  return "unknown certificate error";
}

rt::Expected<PeerId, CertificateError> verify_certificate(std::span<const uint8_t> der,
                                                          std::chrono::sys_seconds now) {
  // Split first: both signatures are checked against the bytes as received, not against anything
  // GnuTLS re-encodes.
  auto parts = split_certificate(der);
  if (!parts) return rt::unexpected(CertificateError::Malformed);
  auto crt = make_x509_crt();
  const gnutls_datum_t der_datum = datum_of(der);
  if (!crt || gnutls_x509_crt_import(crt.get(), &der_datum, GNUTLS_X509_FMT_DER) < 0) {
    return rt::unexpected(CertificateError::Malformed);
  }

  const auto now_count = now.time_since_epoch().count();
  const time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
  const time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS reports an unreadable date as -1, which must be caught before the comparisons: as
  // not_after it would pass for an expired certificate.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1)) {
    return rt::unexpected(CertificateError::Malformed);
  }
  // Both ends are inclusive: a `now` equal to not_before or not_after passes.
  if (now_count < not_before) return rt::unexpected(CertificateError::NotYetValid);
  if (now_count > not_after) return rt::unexpected(CertificateError::Expired);

  auto certificate_key = make_pubkey();
  if (!certificate_key || gnutls_pubkey_import_x509(certificate_key.get(), crt.get(), 0) < 0) {
    return rt::unexpected(CertificateError::Malformed);
  }
  // A negative value is an error code, so it is tested before the cast. Verifying with the
  // certificate's own key shows that its maker held the private key.
  const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.get());
  if (algorithm < 0 || !verify_with_gnutls(certificate_key.get(), static_cast<gnutls_sign_algorithm_t>(algorithm),
                                           parts->tbs, parts->signature)) {
    return rt::unexpected(CertificateError::BadSelfSignature);
  }

  std::optional<std::vector<uint8_t>> extension;
  // The loop ends when GnuTLS has no extension at `index`. oid_size is both input and output, so
  // it is set afresh on each pass.
  for (unsigned index = 0;; ++index) {
    char oid[128];
    size_t oid_size = sizeof(oid);
    unsigned int critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt.get(), index, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return rt::unexpected(CertificateError::Malformed);
    const std::string_view name(oid, strnlen(oid, sizeof(oid)));
    // Our extension is taken whether or not it is critical. A second one is refused, since it
    // would leave open which host key counts.
    if (name == LIBP2P_EXTENSION_OID) {
      if (extension) return rt::unexpected(CertificateError::DuplicateExtension);
      GnutlsDatum data;
      if (gnutls_x509_crt_get_extension_data2(crt.get(), index, &data.datum) < 0) {
        return rt::unexpected(CertificateError::Malformed);
      }
      // Copied because `data` ends with this pass, while the bytes are parsed after the loop.
      extension.emplace(data.datum.data, data.datum.data + data.datum.size);
    } else if (critical) {
      bool understood = false;
      for (auto known : UNDERSTOOD_CRITICAL) understood = understood || name == known;
      if (!understood) return rt::unexpected(CertificateError::UnknownCriticalExtension);
    }
  }
  if (!extension) return rt::unexpected(CertificateError::MissingExtension);
  return peer_from_extension(*extension, parts->spki);
}

rt::Expected<PeerId, CertificateError> verify_certificate_chain(std::span<const gnutls_datum_t> chain,
                                                                std::chrono::sys_seconds now) {
  // A self-signed certificate has no issuers to send along, so exactly one is accepted. The empty
  // case must be caught before chain[0] is read.
  if (chain.empty()) return rt::unexpected(CertificateError::NoCertificate);
  if (chain.size() > 1) return rt::unexpected(CertificateError::TooManyCertificates);
  return verify_certificate(std::span<const uint8_t>(chain[0].data, chain[0].size), now);
}

rt::Expected<std::shared_ptr<const CertifiedKey>, std::string> CertifiedKey::generate(const Keypair& host) {
  auto key = make_x509_privkey();
  if (!key) return rt::unexpected(std::string("cannot allocate the certificate key"));
  // GNUTLS_CURVE_TO_BITS puts the curve itself in the bits argument, so P-256 is fixed and not
  // picked by strength.
  if (int rc = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
      rc < 0) {
    return rt::unexpected(std::string("certificate key generation failed: ") + gnutls_strerror(rc));
  }
  auto signer = make_privkey();
  auto public_key = make_pubkey();
  auto crt = make_x509_crt();
  if (!signer || !public_key || !crt) return rt::unexpected(std::string("out of memory"));
  if (gnutls_privkey_import_x509(signer.get(), key.get(), GNUTLS_PRIVKEY_IMPORT_COPY) < 0 ||
      gnutls_pubkey_import_privkey(public_key.get(), signer.get(), 0, 0) < 0) {
    return rt::unexpected(std::string("cannot use the certificate key"));
  }
  GnutlsDatum spki;
  if (gnutls_pubkey_export2(public_key.get(), GNUTLS_X509_FMT_DER, &spki.datum) < 0) {
    return rt::unexpected(std::string("cannot encode the certificate key"));
  }
  // The host key signs the same DER form of the public key that verify_certificate() later cuts
  // from the certificate; another encoding would make that check fail.
  const auto extension = make_signed_key_extension(host, std::span<const uint8_t>(spki.datum.data, spki.datum.size));

  std::array<uint8_t, 8> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  // Clearing the top bit keeps the DER integer positive, and setting the lowest keeps the first
  // byte from being zero: 0x80 becomes 0x01 and 0xfe becomes 0x7f.
  serial[0] = static_cast<uint8_t>((serial[0] & 0x7f) | 0x01);  // positive and minimal
  static constexpr char COMMON_NAME[] = "libp2p";
  // Braced initializers run in order, so signing stands last, after the fields it covers. A failed
  // call does not stop the later ones; the loop below reports the first failure.
  const int rc_all[] = {
      gnutls_x509_crt_set_version(crt.get(), 3),
      gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()),
      gnutls_x509_crt_set_activation_time(crt.get(), NOT_BEFORE),
      gnutls_x509_crt_set_expiration_time(crt.get(), NOT_AFTER),
      gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, COMMON_NAME, sizeof(COMMON_NAME) - 1),
      gnutls_x509_crt_set_key(crt.get(), key.get()),
      gnutls_x509_crt_set_extension_by_oid(crt.get(), LIBP2P_EXTENSION_OID, extension.data(), extension.size(), 0),
      gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), signer.get(), GNUTLS_DIG_SHA256, 0),
  };
  for (int rc : rc_all) {
    if (rc < 0) return rt::unexpected(std::string("certificate creation failed: ") + gnutls_strerror(rc));
  }
  GnutlsDatum der;
  if (gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.datum) < 0) {
    return rt::unexpected(std::string("cannot encode the certificate"));
  }
  std::vector<uint8_t> certificate_der(der.datum.data, der.datum.data + der.datum.size);
  // Our own check must accept what we send, or every peer would refuse it.
  if (auto proved = verify_certificate(certificate_der, now_seconds());
      !proved || !(*proved == PeerId::from_public_key(host.public_key()))) {
    return rt::unexpected(std::string("generated certificate does not verify"));
  }

  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return rt::unexpected(std::string("out of memory"));
  // Owns the credentials from here on, so the error return below frees them.
  CredentialsPtr owned(credentials);
  gnutls_x509_crt_t chain[] = {crt.get()};
  if (int rc = gnutls_certificate_set_x509_key(credentials, chain, 1, key.get()); rc < 0) {
    return rt::unexpected(std::string("cannot load the certificate: ") + gnutls_strerror(rc));
  }
  return std::shared_ptr<const CertifiedKey>(new CertifiedKey(std::move(owned), std::move(certificate_der)));
}

// Holds credentials with nothing loaded and an empty DER. Returns null if the allocation fails.
std::shared_ptr<const CertifiedKey> CertifiedKey::without_certificate() {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return nullptr;
  return std::shared_ptr<const CertifiedKey>(new CertifiedKey(CredentialsPtr(credentials), {}));
}

// Loads the given pair as it is: unlike generate(), it does not run verify_certificate(), so a
// certificate without the libp2p extension can be loaded too.
rt::Expected<std::shared_ptr<const CertifiedKey>, std::string> CertifiedKey::from_der(
    std::span<const uint8_t> certificate_der, std::span<const uint8_t> private_key_der) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) return rt::unexpected(std::string("out of memory"));
  CredentialsPtr owned(credentials);
  const gnutls_datum_t cert = datum_of(certificate_der);
  const gnutls_datum_t key = datum_of(private_key_der);
  if (int rc = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_DER); rc < 0) {
    return rt::unexpected(std::string("cannot load the certificate: ") + gnutls_strerror(rc));
  }
  return std::shared_ptr<const CertifiedKey>(
      new CertifiedKey(std::move(owned), std::vector<uint8_t>(certificate_der.begin(), certificate_der.end())));
}

}  // namespace netstack::tls
