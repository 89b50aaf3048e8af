#pragma once
// Certificates for tests, correct or faulty in one chosen way, made with GnuTLS like a foreign peer would.
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "netstack/identity/keypair.h"

namespace netstack::tls::testing {

struct TestCertificateOptions {
  bool with_extension = true;
  bool extension_critical = false;
  // Replaces the whole extension value (SignedKey DER) when set.
  std::optional<std::vector<uint8_t>> extension_value;
  // Signs the extension with this host key while still naming the real host's public key.
  const Keypair* extension_signer = nullptr;
  // Signs the certificate with an unrelated key instead of its own (a bad self-signature).
  bool sign_with_other_key = false;
  bool unknown_critical_extension = false;
  time_t not_before = 157766400;   // 1975
  time_t not_after = 67090118400;  // 4096
};

struct TestCertificate {
  std::vector<uint8_t> certificate_der;
  std::vector<uint8_t> private_key_der;  // PKCS#8
};

// A P-256 certificate for `host` built as `options` say. Aborts the test program on GnuTLS failures.
TestCertificate make_test_certificate(const Keypair& host, const TestCertificateOptions& options = {});

}  // namespace netstack::tls::testing
