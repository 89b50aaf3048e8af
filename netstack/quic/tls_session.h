#pragma once
// The GnuTLS session of one QUIC connection, set up for libp2p: TLS 1.3 only, ALPN "libp2p" (mandatory),
// no SNI, our certificate, a client certificate required by the server, and a verify hook.
#include <memory>
#include <string>

#include <gnutls/gnutls.h>

#include "netstack/tls/certificate.h"
#include "netstack/tls/gnutls_handles.h"
#include "runtime/error.h"
#include "runtime/expected.h"

namespace netstack::quic {

using SessionPtr = std::unique_ptr<gnutls_session_int, tls::GnutlsFree<gnutls_deinit>>;

// Creates the session. `verify` runs when the peer's certificate has arrived (GnuTLS verify function:
// 0 accepts, anything else aborts the handshake with a bad_certificate alert); `user_ptr` is stored as
// the session pointer for ngtcp2's crypto helper (an ngtcp2_crypto_conn_ref).
// The error names the failed step, with GnuTLS's text as its cause.
rt::Expected<SessionPtr, rt::Error> make_tls_session(bool server, const tls::CertifiedKey& certificate,
                                                     gnutls_certificate_verify_function* verify, void* user_ptr);

}  // namespace netstack::quic
