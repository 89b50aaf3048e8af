/*
 * Builds a GnuTLS session for one end of a QUIC connection in a fixed order of setup steps, and
 * hands it to the caller only when each checked step has succeeded.
 */
#include "netstack/quic/tls_session.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace netstack::quic {

namespace {

rt::Unexpected<rt::Error> gnutls_failure(const char* step, int rc) {
  return rt::unexpected(rt::Error(step, rt::Error(gnutls_strerror(rc))));
}

}  // namespace

rt::Expected<SessionPtr, rt::Error> make_tls_session(bool server, const tls::CertifiedKey& certificate,
                                                     gnutls_certificate_verify_function* verify, void* user_ptr) {
  gnutls_session_t raw = nullptr;
  // The server holds back GnuTLS's automatic session tickets, and neither side sends
  // EndOfEarlyData, a message QUIC does not use.
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&raw, flags); rc < 0) return gnutls_failure("gnutls_init", rc);
  // The unique_ptr takes the session over right after gnutls_init, so each early return below
  // frees it; `raw` stays a borrowed pointer for the C calls.
  SessionPtr session(raw);
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                                : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (configured != 0) return rt::unexpected(rt::Error("cannot configure the TLS session for QUIC"));
  if (int rc = gnutls_priority_set_direct(raw, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
      rc < 0) {
    return gnutls_failure("TLS priority", rc);
  }
  if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, certificate.credentials()); rc < 0) {
    return gnutls_failure("TLS credentials", rc);
  }
  static const char ALPN[] = "libp2p";
  // sizeof counts the terminating NUL, so 7 - 1 = 6 bytes go out as the protocol name.
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN)), sizeof(ALPN) - 1};
  if (int rc = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
    return gnutls_failure("TLS ALPN", rc);
  }
  if (server) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(raw, verify);
  gnutls_session_set_ptr(raw, user_ptr);
  return session;
}

}  // namespace netstack::quic
