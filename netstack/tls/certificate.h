#pragma once
// libp2p TLS certificates (libp2p tls/tls.md): this node's self-signed certificate carrying the host key
// extension, and the check of a remote certificate that yields the remote peer id.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"
#include "netstack/tls/gnutls_handles.h"
#include "runtime/expected.h"

namespace netstack::tls {

// Why a remote certificate was refused.
enum class CertificateError {
  NoCertificate,             // the peer presented none
  TooManyCertificates,       // a chain of more than one certificate
  Malformed,                 // not a DER X.509 certificate we can read
  NotYetValid,               // notBefore is after now
  Expired,                   // notAfter is before now
  BadSelfSignature,          // the certificate is not signed by its own key
  MissingExtension,          // no libp2p public key extension
  DuplicateExtension,        // the libp2p extension appears twice
  UnknownCriticalExtension,  // a critical extension we do not understand
  MalformedExtension,        // the extension is not a valid SignedKey / PublicKey
  UnsupportedKeyType,        // host key type we do not verify (RSA, secp256k1)
  BadHostSignature,          // the host key did not sign this certificate's key
  PeerIdMismatch,            // valid, but proves another peer than the one dialled
};
std::string_view describe(CertificateError error);

// The current time in the resolution certificates use (and that reaches the year 4096).
inline std::chrono::sys_seconds now_seconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Checks one DER certificate as libp2p TLS requires at time `now` and returns the peer id it proves.
// Host keys: Ed25519 and ECDSA are verified; RSA and secp256k1 are refused as unsupported.
rt::Expected<PeerId, CertificateError> verify_certificate(std::span<const uint8_t> der,
                                                          std::chrono::sys_seconds now);
// Checks the chain a peer presented (exactly one certificate).
rt::Expected<PeerId, CertificateError> verify_certificate_chain(std::span<const gnutls_datum_t> chain,
                                                                std::chrono::sys_seconds now);

// This node's certificate and its key, loaded into GnuTLS credentials for client and server sessions.
// Any thread; immutable once made. The private key lives only inside the credentials, which GnuTLS
// wipes when they are freed.
class CertifiedKey {
 public:
  // A fresh P-256 certificate key, self-signed, valid from 1975 to 4096 (tolerates any clock skew),
  // carrying the extension signed by `host`.
  static rt::Expected<std::shared_ptr<const CertifiedKey>, std::string> generate(const Keypair& host);
  // Loads a certificate and its private key (PKCS#8 or raw DER) made elsewhere. The caller wipes its key.
  static rt::Expected<std::shared_ptr<const CertifiedKey>, std::string> from_der(
      std::span<const uint8_t> certificate_der, std::span<const uint8_t> private_key_der);

  // Credentials without any certificate: a peer that presents none (tests of hostile peers).
  static std::shared_ptr<const CertifiedKey> without_certificate();

  gnutls_certificate_credentials_t credentials() const { return credentials_.get(); }
  const std::vector<uint8_t>& certificate_der() const { return certificate_der_; }

 private:
  CertifiedKey(CredentialsPtr credentials, std::vector<uint8_t> certificate_der)
      : credentials_(std::move(credentials)), certificate_der_(std::move(certificate_der)) {}

  CredentialsPtr credentials_;
  std::vector<uint8_t> certificate_der_;
};

}  // namespace netstack::tls
