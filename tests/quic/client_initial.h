#pragma once
// The first datagram of a fresh QUIC v1 client connection (a padded Initial carrying a ClientHello)
// from a throwaway ngtcp2 client that is never continued: material for Initial floods and raw probes.
#include <cstdint>
#include <span>
#include <vector>

#include "netstack/tls/certificate.h"

namespace netstack::quic::testing {

// A new Initial with random connection ids; `token` goes into its token field. Empty when ngtcp2 or
// GnuTLS refused to build one.
std::vector<uint8_t> make_client_initial(const tls::CertifiedKey& certificate, std::span<const uint8_t> token = {});

}  // namespace netstack::quic::testing
