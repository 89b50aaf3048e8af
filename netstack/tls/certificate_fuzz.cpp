// Feeds arbitrary bytes to the parsers that read a remote peer's certificate: the DER walk and X.509
// checks, the SignedKey extension and the PublicKey protobuf.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/tls/certificate.h"
#include "netstack/tls/signed_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)netstack::tls::verify_certificate(input, netstack::tls::now_seconds());
  if (auto signed_key = netstack::tls::parse_signed_key(input)) {
    (void)netstack::tls::parse_public_key(signed_key->public_key);
  }
  (void)netstack::tls::parse_public_key(input);
  return 0;
}
