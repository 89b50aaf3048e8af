/*
 * Builds one client Initial in memory and hands back its bytes without opening a socket.
 * make_client_initial sets up an ngtcp2 client connection, ties a GnuTLS session to it through a
 * shared reference, and asks for one packet, which drives TLS far enough to produce the
 * ClientHello. Both objects are then destroyed, so no reply can be processed.
 */
#include "tests/quic/client_initial.h"

#include <netinet/in.h>

#include <array>
#include <memory>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "netstack/quic/clock.h"
#include "netstack/quic/crypto_callbacks.h"
#include "netstack/quic/tls_session.h"

namespace netstack::quic::testing {
namespace {

struct ConnDelete {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};

// The reference holds the address of the caller's `raw` variable, not the connection itself, hence
// the extra dereference; `raw` must stay in scope while the session can call back.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return *static_cast<ngtcp2_conn**>(ref->user_data); }

int accept_any_certificate(gnutls_session_t) { return 0; }

void random_bytes(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, length); }

// ngtcp2 picks the length; both the id and its reset token must be filled before returning 0 for
// success.
int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
  cid->datalen = length;
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// 18 bytes lies within QUIC v1's limits: at least 8 for a client's first destination id, at most
// 20.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
  return cid;
}

}  // namespace

std::vector<uint8_t> make_client_initial(const tls::CertifiedKey& certificate, std::span<const uint8_t> token) {
  ngtcp2_callbacks callbacks{};
  set_crypto_callbacks(callbacks, false);
  callbacks.rand = random_bytes;
  callbacks.get_new_connection_id = new_connection_id;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_timestamp();
  settings.token = {const_cast<uint8_t*>(token.data()), token.size()};
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_data = 1 << 16;

  // The addresses only fill in the path ngtcp2 requires; nothing is bound or sent to these ports.
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(1);
  remote.sin_port = htons(2);
  ngtcp2_path path{};
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local)};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote)};

  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_conn* raw = nullptr;
  if (ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params, nullptr,
                             nullptr) != 0) {
    return {};
  }
  // Declared before `session`, so leaving scope would destroy the session first; the explicit
  // reset below reverses that.
  std::unique_ptr<ngtcp2_conn, ConnDelete> conn(raw);
  ngtcp2_crypto_conn_ref ref{conn_of, &raw};
  auto session = make_tls_session(false, certificate, accept_any_certificate, &ref);
  if (!session) return {};
  ngtcp2_conn_set_tls_native_handle(raw, session->get());

  std::vector<uint8_t> datagram(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize written =
      ngtcp2_conn_write_pkt(raw, nullptr, &info, datagram.data(), datagram.size(), quic_timestamp());
  // The connection goes before the session it uses, as in QuicConnection.
  conn.reset();
  // Zero means nothing was written and a negative value is an ngtcp2 error; both give the empty
  // result.
  if (written <= 0) return {};
  datagram.resize(static_cast<size_t>(written));
  return datagram;
}

}  // namespace netstack::quic::testing
