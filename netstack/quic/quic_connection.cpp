#include "netstack/quic/quic_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "netstack/quic/clock.h"
#include "netstack/quic/crypto_callbacks.h"
#include "netstack/quic/endpoint.h"
#include "netstack/quic/quic_stream.h"
#include "runtime/log/logger.h"

namespace netstack::quic {
namespace {

constexpr size_t MAX_BATCH_BYTES = 64000;  // under the 64 KiB a GSO send may carry
// The most pieces of one stream's data that a single ngtcp2 write call is offered.
constexpr size_t MAX_VECTORS = 16;

// Shared by all connections of the process; the atomic increment in the constructor keeps ids
// distinct even if connections are made on several threads.
std::atomic<ConnectionId> next_connection_id{1};

// ngtcp2 counts in unsigned nanoseconds, so 250 ms becomes 250,000,000. The value must not be
// negative, as the cast would turn it into a huge duration.
ngtcp2_duration to_duration(std::chrono::milliseconds value) {
  return static_cast<ngtcp2_duration>(value.count()) * NGTCP2_MILLISECONDS;
}

// The length has to be CONNECTION_ID_LENGTH: short headers do not state the length of their id,
// and Endpoint::dispatch() decodes them with this constant.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = CONNECTION_ID_LENGTH;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
  return cid;
}

// Gives the raw id bytes as a map key, the same form Endpoint::dispatch() builds from a datagram.
// The length is passed along because an id may contain zero bytes.
std::string cid_key(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

// The path only points at the two addresses, so both must outlive every use of it.
ngtcp2_path path_of(sockaddr_in& local, sockaddr_in& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = sizeof(local);
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof(remote);
  return path;
}

// An application close with code 0x10 and no reason reads "application error 0x10"; other types
// read as "transport". The buffer suffices for the largest code: 9 characters of prefix, 16 hex
// digits and the terminator make 26 of 32. The reason is copied by length because it is not a
// terminated string.
std::string describe_close_error(const ngtcp2_connection_close_error& error) {
  std::string text = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
  char code[32];
  std::snprintf(code, sizeof(code), " error 0x%llx", static_cast<unsigned long long>(error.error_code));
  text += code;
  if (error.reasonlen > 0) text += ": " + std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  return text;
}

}  // namespace

std::string handshake_timeout_text(std::chrono::milliseconds handshake_timeout) {
  return "handshake did not complete within " + std::to_string(handshake_timeout.count()) + " ms";
}

// Leaves the object without an ngtcp2 connection; connect() or accept() supplies it and must hold
// the object in a shared_ptr, since later steps call shared_from_this(). The timers and events
// read endpoint_ while they are built, so the class has to declare endpoint_ before them.
QuicConnection::QuicConnection(std::shared_ptr<Endpoint> endpoint, ConnectedPoint point, const QuicConfig& config,
                               std::shared_ptr<const tls::CertifiedKey> certificate, Hooks hooks)
    : endpoint_(std::move(endpoint)),
      point_(std::move(point)),
      config_(config),
      certificate_(std::move(certificate)),
      hooks_(std::move(hooks)),
      id_(next_connection_id.fetch_add(1)),
      timer_(endpoint_->socket().executor()),
      linger_timer_(endpoint_->socket().executor()),
      state_event_(endpoint_->socket().executor()),
      accept_event_(endpoint_->socket().executor()),
      open_event_(endpoint_->socket().executor()) {
  send_buffer_.resize(MAX_BATCH_BYTES + 2048);
  endpoint_->receive_budget().attach(this);
}

// Gives back what the connection still counts for. After finish() both steps change nothing, as
// held_ is 0 and the half-open flag is clear; they matter for a connection that goes without it,
// such as one whose accept() failed after it was counted.
QuicConnection::~QuicConnection() {
  end_half_open();
  endpoint_->receive_budget().remove(held_);
  endpoint_->receive_budget().detach(this);
  // The TLS session points at conn_ref_; end it before ngtcp2 lets go of the session.
  conn_.reset();
  tls_.reset();
}

// Each callback receives as `user` the raw QuicConnection pointer given to ngtcp2_conn_client_new
// or ngtcp2_conn_server_new. They run inside ngtcp2 calls, so they record state, notify events or
// post work, and leave the writing of packets to a later flush().
ngtcp2_callbacks QuicConnection::make_callbacks(bool server) {
  ngtcp2_callbacks callbacks{};
  set_crypto_callbacks(callbacks, server);
  if (!server) callbacks.handshake_confirmed = on_handshake_confirmed;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked_stream_data;
  callbacks.stream_open = on_stream_open;
  callbacks.stream_close = on_stream_close;
  callbacks.stream_reset = on_stream_reset;
  callbacks.stream_stop_sending = on_stream_stop_sending;
  callbacks.extend_max_local_streams_bidi = on_extend_max_local_streams;
  callbacks.extend_max_stream_data = on_extend_max_stream_data;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_new_connection_id;
  callbacks.recv_stateless_reset = on_stateless_reset;
  callbacks.dcid_status = on_dcid_status;
  callbacks.remove_connection_id = on_remove_connection_id;
  return callbacks;
}

void QuicConnection::apply_common_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
  // The defaults fill the whole struct, so they must come before the single settings; the same
  // holds for the transport parameters below.
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_timestamp();
  settings.handshake_timeout = to_duration(config_.handshake_timeout);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // These two are ceilings for ngtcp2's window tuning; the windows a connection starts with are
  // set in the transport parameters below.
  settings.max_window = config_.max_connection_receive_window;
  settings.max_stream_window = config_.max_stream_receive_window;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config_.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
  params.initial_max_data = config_.connection_receive_window;
  params.max_idle_timeout = to_duration(config_.max_idle_timeout);
  params.active_connection_id_limit = 4;
}

// Needs conn_ to be set already, because the finished session is handed to it. The session keeps
// the address of conn_ref_, so the connection object must stay where it is for as long as the
// session lives.
rt::Expected<void, rt::Error> QuicConnection::init_tls(bool server) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  auto session = make_tls_session(server, *certificate_, on_verify, &conn_ref_);
  if (!session) return rt::unexpected(session.error());
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  return {};
}

// Prepares a client connection but sends nothing: the first Initial goes out with the first
// flush(). The route is added last, so a failure on the way leaves no reference to the half-built
// connection in the endpoint.
rt::Expected<std::shared_ptr<QuicConnection>, rt::Error> QuicConnection::connect(
    std::shared_ptr<Endpoint> endpoint, const sockaddr_in& local, const sockaddr_in& remote, ConnectedPoint point,
    std::optional<PeerId> expected_peer, std::shared_ptr<const tls::CertifiedKey> certificate,
    const QuicConfig& config, Hooks hooks) {
  std::shared_ptr<QuicConnection> self(
      new QuicConnection(endpoint, std::move(point), config, std::move(certificate), std::move(hooks)));
  self->expected_peer_ = std::move(expected_peer);
  self->local_ = local;
  self->remote_ = remote;
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  self->apply_common_settings(settings, params);
  const ngtcp2_path path = path_of(self->local_, self->remote_);
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  ngtcp2_conn* conn = nullptr;
  if (int rc = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, self.get());
      rc != 0) {
    return rt::unexpected(rt::Error("ngtcp2_conn_client_new", rt::Error(ngtcp2_strerror(rc))));
  }
  self->conn_.reset(conn);
  if (auto tls = self->init_tls(false); !tls) return rt::unexpected(tls.error());
  if (config.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(config.keep_alive_interval));
  }
  self->cids_.push_back(cid_key(scid));
  endpoint->route(cid_key(scid), self);
  return self;
}

// Builds the server side of a connection from a client's Initial. The datagram itself is not read
// here: Endpoint::dispatch() passes it to on_datagram() once this has succeeded. `original_dcid`
// is null when the client came without a Retry.
rt::Expected<std::shared_ptr<QuicConnection>, rt::Error> QuicConnection::accept(
    std::shared_ptr<Endpoint> endpoint, const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header,
    const ngtcp2_cid* original_dcid, ConnectedPoint point, std::shared_ptr<const tls::CertifiedKey> certificate,
    const QuicConfig& config, Hooks hooks) {
  std::shared_ptr<QuicConnection> self(
      new QuicConnection(endpoint, std::move(point), config, std::move(certificate), std::move(hooks)));
  self->server_ = true;
  self->local_ = datagram.local;
  self->remote_ = datagram.remote;
  const ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  self->apply_common_settings(settings, params);
  if (original_dcid != nullptr) {
    // After a Retry the client checks that we saw its first destination id and sent the Retry
    // (RFC 9000 7.3); its token proved its address, which lifts the amplification limit.
    params.original_dcid = *original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    settings.token = header.token;
  } else {
    // Without a Retry the id in this Initial is itself the client's first destination id.
    params.original_dcid = header.dcid;
  }
  // The token is derived from our id and the endpoint's static key, just as
  // Endpoint::send_stateless_reset() does it. With the same key the endpoint can therefore still
  // produce the token the client was told, even after it has forgotten the connection.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, endpoint->keys().stateless_reset.data(),
                                                   endpoint->keys().stateless_reset.size(), &scid) != 0) {
    return rt::unexpected(rt::Error("cannot derive a stateless reset token"));
  }
  params.stateless_reset_token_present = 1;
  const ngtcp2_path path = path_of(self->local_, self->remote_);
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  ngtcp2_conn* conn = nullptr;
  if (int rc = ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &callbacks, &settings,
                                      &params, nullptr, self.get());
      rc != 0) {
    return rt::unexpected(rt::Error("ngtcp2_conn_server_new", rt::Error(ngtcp2_strerror(rc))));
  }
  self->conn_.reset(conn);
  // Set together with the endpoint's count and before TLS starts, so that a failure in init_tls()
  // is taken off the count again by the destructor.
  self->half_open_ = true;
  endpoint->half_open_started();
  if (auto tls = self->init_tls(true); !tls) return rt::unexpected(tls.error());
  if (config.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(config.keep_alive_interval));
  }
  // The client keeps using its chosen destination id until it learns ours.
  for (const ngtcp2_cid* cid : {&scid, &header.dcid}) {
    self->cids_.push_back(cid_key(*cid));
    endpoint->route(cid_key(*cid), self);
  }
  return self;
}

// ---- TLS verification ----

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  // Lets the ngtcp2 crypto helper get from a TLS session to its connection; user_data was set in
  // init_tls().
  return static_cast<QuicConnection*>(ref->user_data)->conn_.get();
}

// GnuTLS calls this during the handshake, and -1 makes the handshake fail. The reason is kept in
// verify_error_, where close_on_error() finds it and reports it in place of a general TLS failure.
int QuicConnection::on_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConnection*>(ref->user_data);
  unsigned int count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  auto peer = tls::verify_certificate_chain(std::span<const gnutls_datum_t>(chain, chain ? count : 0),
                                            tls::now_seconds());
  if (!peer) {
    self->verify_error_ = std::string(tls::describe(peer.error()));
    self->verify_failure_ = peer.error();
    return -1;
  }
  // With no expected peer, any identity the chain proves is accepted.
  if (self->expected_peer_ && !(*self->expected_peer_ == *peer)) {
    self->verify_error_ = std::string(tls::describe(tls::CertificateError::PeerIdMismatch)) + ": expected " +
                          self->expected_peer_->to_base58() + ", remote is " + peer->to_base58();
    self->verify_failure_ = tls::CertificateError::PeerIdMismatch;
    return -1;
  }
  // Set only when both checks have passed; establish() refuses a connection where this is still
  // empty.
  self->remote_peer_ = std::move(*peer);
  return 0;
}

// ---- handshake ----

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  // The client is established only once the server confirmed it (it may still refuse our certificate).
  if (!self->server_) return 0;
  return self->establish();
}

// The state test makes a confirmation count once, and ignores one that arrives after the
// connection has begun to close.
int QuicConnection::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->server_ || self->state_ != State::Handshaking) return 0;
  return self->establish();
}

// Common end of the handshake for both sides. A failure code travels back through ngtcp2 to the
// caller of the read, which then closes the connection. The state changes before the event fires,
// so woken waiters see Established.
int QuicConnection::establish() {
  if (!remote_peer_) return NGTCP2_ERR_CALLBACK_FAILURE;  // GnuTLS never judged a certificate
  end_half_open();
  state_ = State::Established;
  established_once_ = true;
  state_event_.notify();
  post_established();
  return 0;
}

void QuicConnection::post_established() {
  if (!hooks_.established) return;
  // Never from inside ngtcp2: the hook's receiver may use the connection at once.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    // The connection may have closed between the post and this handler, so the state is checked
    // again and the hook stays silent in that case.
    if (self->state_ == State::Established) self->hooks_.established(*self);
  });
}

// Called from establish(), finish() and the destructor; clearing the flag makes sure that only the
// first of them lowers the endpoint's count. Client connections never set the flag.
void QuicConnection::end_half_open() {
  if (!half_open_) return;
  half_open_ = false;
  endpoint_->half_open_ended();
}

void QuicConnection::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  post_flush(FLUSH_QUEUE_ROUNDS);
}

void QuicConnection::post_flush(int rounds) {
  asio::post(timer_.get_executor(), [weak = weak_from_this(), rounds] {
    auto self = weak.lock();
    if (!self || !self->flush_scheduled_) return;
    if (rounds > 1) {
      self->post_flush(rounds - 1);
      return;
    }
    self->flush();
  });
}

// Returns a copy, because the parameters belong to ngtcp2's connection; empty until the peer's
// have arrived.
std::optional<ngtcp2_transport_params> QuicConnection::remote_transport_params() const {
  if (!conn_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (params == nullptr) return std::nullopt;
  return *params;
}

// Returns on success and on failure alike, as soon as the state leaves Handshaking, so the caller
// must look at which it was. The local shared pointer keeps the connection alive while the
// coroutine is suspended.
asio::awaitable<void> QuicConnection::wait_handshake() {
  auto keep = shared_from_this();
  while (state_ == State::Handshaking) co_await state_event_.wait();
}

// ---- connection ids and randomness ----

void QuicConnection::on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// Supplies an id for ngtcp2 to offer the peer, with a reset token derived as in accept(). The
// route is in place before this returns, and so before the peer can learn the id and use it.
int QuicConnection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  cid->datalen = length;
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
  const auto& key = self->endpoint_->keys().stateless_reset;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, key.data(), key.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->cids_.push_back(cid_key(*cid));
  self->endpoint_->route(cid_key(*cid), self->shared_from_this());
  return 0;
}

// Keeps the endpoint's token table and reset_tokens_ in step. The local list is needed as well:
// is_peer_reset() searches it during the closing period, and finish() uses it to clear the
// endpoint's entries. A null token means there is none to watch for this id.
int QuicConnection::on_dcid_status(ngtcp2_conn*, int type, uint64_t, const ngtcp2_cid*, const uint8_t* token,
                                   void* user) {
  if (token == nullptr) return 0;
  auto* self = static_cast<QuicConnection*>(user);
  std::string key(reinterpret_cast<const char*>(token), NGTCP2_STATELESS_RESET_TOKENLEN);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    self->endpoint_->watch_reset_token(key, self->shared_from_this());
    self->reset_tokens_.push_back(std::move(key));
  } else {
    self->endpoint_->unwatch_reset_token(key);
    std::erase(self->reset_tokens_, key);
  }
  return 0;
}

int QuicConnection::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  // ngtcp2 then reports NGTCP2_ERR_DRAINING, as for a CONNECTION_CLOSE; remember which it was.
  static_cast<QuicConnection*>(user)->reset_by_peer_ = true;
  return 0;
}

// The id is out of use: dropping its route also drops one of the endpoint's shared references to
// this connection.
int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  const auto key = cid_key(*cid);
  self->endpoint_->unroute(key);
  std::erase(self->cids_, key);
  return 0;
}

// ---- receiving ----

void QuicConnection::on_datagram(const ReceivedDatagram& datagram) {
  if (state_ == State::Closing) {
    // A stateless reset from the peer ends the closing period: nothing more goes out (RFC 9000 10.3.1).
    if (is_peer_reset(datagram)) {
      state_ = State::Draining;
      return;
    }
    // The peer did not get our CONNECTION_CLOSE yet: repeat it, but only for the 1st, 2nd, 4th, 8th ...
    // datagram (RFC 9000 10.2.1 asks for a limited rate). Two ends that close at once each take the
    // other's CONNECTION_CLOSE for such a datagram; answering every one, they kept each other busy for
    // the whole closing period.
    if (!close_packet_.empty() && ++datagrams_while_closing_ == next_close_repeat_) {
      next_close_repeat_ *= 2;
      send_packets(path_of(local_, remote_), close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
    return;
  }
  if (state_ >= State::Draining || !conn_) return;
  sockaddr_in remote = datagram.remote;
  const ngtcp2_path path = path_of(local_, remote);
  const ngtcp2_pkt_info info{};
  const int rc = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, datagram.data, datagram.size, quic_timestamp());
  if (rc != 0) {
    handle_read_error(rc);
    return;
  }
  heard_from_peer_ = true;
  unanswered_since_ = UINT64_MAX;
  if (auto& budget = endpoint_->receive_budget(); budget.held() > budget.limit()) budget.enforce();
}

// Recognises a reset without ngtcp2: a short header, and one of the peer's tokens in the last 16
// bytes. In a datagram of 43 bytes these are bytes 27 to 42. A datagram of 16 bytes or fewer has
// no room for a header in front of the token.
bool QuicConnection::is_peer_reset(const ReceivedDatagram& datagram) const {
  if (datagram.size <= NGTCP2_STATELESS_RESET_TOKENLEN || (datagram.data[0] & 0x80)) return false;
  const uint8_t* tail = datagram.data + datagram.size - NGTCP2_STATELESS_RESET_TOKENLEN;
  // Constant-time comparisons, so that timing says nothing about a token's bytes (RFC 9000 10.3.1).
  return std::any_of(reset_tokens_.begin(), reset_tokens_.end(), [tail](const std::string& token) {
    return sodium_memcmp(token.data(), tail, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
  });
}

// Chooses the ending for a failed read. A stateless reset and a CONNECTION_CLOSE both arrive as
// NGTCP2_ERR_DRAINING, so the flag test must come first. In both cases we linger for three probe
// timeouts without sending. A dropped connection is released at once, and only the remaining
// errors are answered with a close packet.
void QuicConnection::handle_read_error(int error) {
  if (error == NGTCP2_ERR_DRAINING && reset_by_peer_) {
    finish(CloseCause{CloseCause::Kind::RemoteClose, 0, "stateless reset: the remote no longer has this connection"},
           3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_.get())), State::Draining);
    return;
  }
  if (error == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error received;
    ngtcp2_conn_get_connection_close_error(conn_.get(), &received);
    finish(CloseCause{CloseCause::Kind::RemoteClose, received.error_code,
                      "closed by the remote: " + describe_close_error(received)},
           3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_.get())), State::Draining);
    return;
  }
  if (error == NGTCP2_ERR_DROP_CONN) {
    finish(CloseCause{CloseCause::Kind::TransportError, 0, "connection dropped"}, {}, State::Draining);
    return;
  }
  close_on_error(error);
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                                        const uint8_t* data, size_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  StreamState* stream = self->find_stream(stream_id);
  if (stream == nullptr) return 0;
  if (length > 0 && !stream->reset) {
    // The buffer's count is compared before and after, so note_held() books exactly what the
    // stream's own bookkeeping changed.
    const size_t before = stream->held;
    stream->receive(std::span(data, length));
    self->note_held(before, stream->held);
  } else if (length > 0) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(self->conn_.get(), stream_id, length);
    // These bytes never entered held_, so their connection credit returns directly and is not
    // subject to withholding.
    ngtcp2_conn_extend_max_offset(self->conn_.get(), length);
  }
  // Set after the data is stored and announced even when no data came with it, so a bare FIN also
  // wakes the reader.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
  stream->read_event.notify();
  return 0;
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t length,
                                         void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  StreamState* stream = self->find_stream(stream_id);
  if (stream == nullptr) return 0;
  // Passes the end of the acknowledged range: offset 1000 with length 500 gives 1500.
  stream->acknowledged(offset + length);
  return 0;
}

// The stream is held twice, by id for the callbacks and in the queue for accept_stream(). If it
// closes before anyone accepts it, the queue's reference keeps its state and received data.
int QuicConnection::on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  // Unidirectional streams are refused by our transport parameters; only bidirectional ones arrive.
  auto stream = std::make_shared<StreamState>(stream_id, self->timer_.get_executor());
  self->streams_.emplace(stream_id, stream);
  self->accept_queue_.push_back(std::move(stream));
  self->accept_event_.notify();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  auto found = self->streams_.find(stream_id);
  if (found == self->streams_.end()) return 0;
  auto stream = found->second;
  stream->closed = true;
  stream->inflight.clear();
  stream->read_event.notify();
  stream->write_event.notify();
  self->streams_.erase(found);
  if (!ngtcp2_conn_is_local_stream(conn, stream_id)) self->return_stream_credit();
  return 0;
}

void QuicConnection::return_stream_credit() {
  // Every MAX_STREAMS is a packet the peer acknowledges; a peer that sends one message per stream
  // would otherwise cost both sides two packets per message. The peer keeps at least three quarters of
  // its streams available.
  const uint64_t batch = std::max<uint64_t>(1, config_.max_streams_bidi / 4);
  if (++closed_remote_streams_ < batch) return;
  ngtcp2_conn_extend_max_streams_bidi(conn_.get(), closed_remote_streams_);
  closed_remote_streams_ = 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn* conn, int64_t stream_id, uint64_t, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  StreamState* stream = self->find_stream(stream_id);
  if (stream == nullptr) return 0;
  stream->reset = true;
  // A reset stream is abandoned both ways: end our half too, or it stays open.
  ngtcp2_conn_shutdown_stream(conn, stream_id, 0);
  stream->read_event.notify();
  stream->write_event.notify();
  return 0;
}

// Ends our sending only; the peer's data can still be read.
int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  StreamState* stream = self->find_stream(stream_id);
  if (stream == nullptr) return 0;
  stream->write_aborted = true;
  stream->write_event.notify();
  return 0;
}

int QuicConnection::on_extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<QuicConnection*>(user)->open_event_.notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  StreamState* stream = self->find_stream(stream_id);
  if (stream == nullptr) return 0;
  // The flag has to be cleared first, because queue_for_send() turns away blocked streams.
  stream->blocked = false;
  std::erase_if(self->blocked_, [stream](const auto& entry) { return entry.get() == stream; });
  self->queue_for_send(*stream);
  return 0;
}

// The pointer is valid only while streams_ holds the stream, so it must not be kept beyond the
// callback.
StreamState* QuicConnection::find_stream(int64_t stream_id) {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

// ---- streams ----

std::unique_ptr<Stream> QuicConnection::make_stream(std::shared_ptr<StreamState> state) {
  return std::make_unique<QuicStream>(shared_from_this(), std::move(state));
}

// Waits while the peer's stream limit is used up. One raised limit can wake several waiters, so
// each tries again and may have to wait once more; the state is checked anew on every round, as
// finish() fires the same event.
asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> QuicConnection::open_stream() {
  auto keep = shared_from_this();
  for (;;) {
    if (state_ != State::Established) co_return rt::unexpected(StreamError::ConnectionClosed);
    int64_t stream_id = -1;
    const int rc = ngtcp2_conn_open_bidi_stream(conn_.get(), &stream_id, nullptr);
    if (rc == 0) {
      auto stream = std::make_shared<StreamState>(stream_id, timer_.get_executor());
      streams_.emplace(stream_id, stream);
      co_return make_stream(std::move(stream));
    }
    if (rc != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return rt::unexpected(StreamError::Io);
    co_await open_event_.wait();
  }
}

// The queue is looked at before the state, so streams that arrived before a close are still handed
// out.
asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> QuicConnection::accept_stream() {
  auto keep = shared_from_this();
  for (;;) {
    if (!accept_queue_.empty()) {
      auto stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      co_return make_stream(std::move(stream));
    }
    if (state_ >= State::Closing) co_return rt::unexpected(StreamError::ConnectionClosed);
    co_await accept_event_.wait();
  }
}

asio::awaitable<rt::Expected<rt::Bytes, StreamError>> QuicConnection::stream_read(
    const std::shared_ptr<StreamState>& stream) {
  auto keep = shared_from_this();
  for (;;) {
    if (stream->has_received()) {
      const size_t before = stream->held;
      rt::Bytes data = stream->take_received();
      note_held(before, stream->held);
      if (conn_ && state_ < State::Closing) {
        // Credit returns as the reader consumes: a slow reader holds the sender back. A closed stream
        // takes no more data, but what it took still holds connection credit.
        if (!stream->closed) ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream->id, data.size());
        return_connection_credit(data.size());
        schedule_flush();
      }
      co_return data;
    }
    if (stream->reset) co_return rt::unexpected(StreamError::Reset);
    if (stream->fin_received) co_return rt::Bytes{};
    if (state_ >= State::Closing || stream->closed) co_return rt::unexpected(StreamError::ConnectionClosed);
    co_await stream->read_event.wait();
  }
}

// Takes all the data at once and then waits for the backlog to shrink, so success means buffered,
// not delivered.
asio::awaitable<rt::Expected<void, StreamError>> QuicConnection::stream_write(const std::shared_ptr<StreamState>& stream,
                                                                             rt::Bytes data) {
  auto keep = shared_from_this();
  if (stream->fin_requested) co_return rt::unexpected(StreamError::WriteClosed);
  if (stream->reset || stream->write_aborted) co_return rt::unexpected(StreamError::Reset);
  if (state_ >= State::Closing || stream->closed) co_return rt::unexpected(StreamError::ConnectionClosed);
  if (!data.empty()) {
    stream->append(std::move(data));
    queue_for_send(*stream);
    schedule_flush();
  }
  // With a limit of 65,536 bytes and an empty buffer, a write of 100,000 returns after 34,464
  // bytes have gone into packets. The failure checks repeat after each wait, since the event also
  // fires on resets and closes.
  while (stream->unsent_bytes > config_.stream_send_buffer) {
    co_await stream->write_event.wait();
    if (stream->reset || stream->write_aborted) co_return rt::unexpected(StreamError::Reset);
    if (state_ >= State::Closing || stream->closed) co_return rt::unexpected(StreamError::ConnectionClosed);
  }
  co_return rt::Expected<void, StreamError>{};
}

// Only records the wish to finish; write_packet() adds the FIN when the stream's offer calls for
// it. Repeated calls do nothing.
void QuicConnection::stream_close_write(const std::shared_ptr<StreamState>& stream) {
  if (stream->fin_requested || stream->reset || stream->closed || state_ >= State::Closing) return;
  stream->fin_requested = true;
  queue_for_send(*stream);
  // At once, with any acknowledgements and answers waiting. A handle released right after this asks the
  // peer to stop sending; with the FIN deferred into the packet of that STOP_SENDING, group
  // authentications towards a test peer that ends its token stream so failed to complete in some runs.
  flush();
}

void QuicConnection::stream_send_after_earlier(StreamState& stream) {
  if (stream.sequential_rank == 0) stream.sequential_rank = ++sequential_streams_;
}

// Gives up both directions locally. The flag is set first, so that data still arriving is
// discarded and the send queue passes the stream over. The stream stays in streams_ until ngtcp2
// reports it closed.
void QuicConnection::stream_reset(const std::shared_ptr<StreamState>& stream) {
  if (stream->reset || stream->closed) return;
  stream->reset = true;
  stream->drop_unsent();
  drop_received(*stream);
  stream->read_event.notify();
  stream->write_event.notify();
  if (conn_ && state_ < State::Closing) {
    ngtcp2_conn_shutdown_stream(conn_.get(), stream->id, 0);
    flush();
  }
}

void QuicConnection::drop_received(StreamState& stream) {
  const size_t before = stream.held;
  const size_t dropped = stream.drop_received();
  // Must come before the credit is returned: settle_connection_credit() decides by held_, which
  // has to show the drop already.
  note_held(before, 0);
  // Unread bytes still hold connection credit; the stream's own credit no longer matters.
  if (dropped > 0 && conn_ && state_ < State::Closing) {
    return_connection_credit(dropped);
    schedule_flush();
  }
}

// Books a change in one stream's unread bytes on the connection and on the shared budget together,
// so that finish() can later remove exactly held_ from the budget.
void QuicConnection::note_held(size_t before, size_t after) {
  // After the close the connection no longer counts: finish() took its share off the node.
  if (cause_) return;
  auto& budget = endpoint_->receive_budget();
  if (after >= before) {
    held_ += after - before;
    budget.add(after - before);
    return;
  }
  held_ -= before - after;
  budget.remove(before - after);
  // Less held data may bring the connection below its limit, which frees credit withheld earlier.
  settle_connection_credit();
}

// Credit passes through owed_connection_credit_ and is granted only below the limit. Take a limit
// of 1,000,000: a read of 4,096 that leaves held_ at 1,005,904 is owed. When a later read brings
// held_ to 997,904, note_held() pays out the 4,096, and that read's own credit follows at once.
// The log line appears only when withholding begins, not for each read.
void QuicConnection::return_connection_credit(size_t bytes) {
  const bool was_withheld = owed_connection_credit_ > 0;
  owed_connection_credit_ += bytes;
  settle_connection_credit();
  if (!was_withheld && owed_connection_credit_ > 0) {
    P2P_INFO("netstack::quic", "Connection receive budget reached, withholding connection credit",
             rt::log::field("cid", id_), rt::log::field("held", held_),
             rt::log::field("limit", config_.connection_receive_budget));
  }
}

// Being exactly at the limit still withholds. On a connection that has ended, the debt is simply
// cleared.
void QuicConnection::settle_connection_credit() {
  if (owed_connection_credit_ == 0 || held_ >= config_.connection_receive_budget) return;
  if (conn_ && state_ < State::Closing) {
    ngtcp2_conn_extend_max_offset(conn_.get(), owed_connection_credit_);
    schedule_flush();
  }
  owed_connection_credit_ = 0;
}

// Streams already reset are passed over, since resetting them again would free nothing. Of two
// equal holders the first one met wins; with nothing held the default value is returned.
QuicConnection::ReceiveHolder QuicConnection::largest_receive_holder() const {
  ReceiveHolder largest;
  for (const auto& [stream_id, stream] : streams_) {
    if (!stream->reset && stream->held > largest.held) largest = {stream_id, stream->held};
  }
  return largest;
}

void QuicConnection::reset_receiving(int64_t stream_id) {
  auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;
  // An own reference is needed: stream_reset() flushes, and an error there can end in finish(),
  // which empties streams_.
  auto stream = found->second;
  stream_reset(stream);
}

void QuicConnection::stream_release(const std::shared_ptr<StreamState>& stream) {
  if (stream->closed || stream->reset) {
    // ngtcp2 is done with it, or the peer reset it and left what arrived before for the reader, who is
    // gone now: what it left unread goes with the handle, its credit back.
    drop_received(*stream);
    return;
  }
  if (!stream->fin_requested) {
    stream_reset(stream);
    return;
  }
  if (!stream->fin_received && conn_ && state_ < State::Closing) {
    // Our side finished; tell the peer to stop sending what nobody will read.
    drop_received(*stream);
    ngtcp2_conn_shutdown_stream_read(conn_.get(), stream->id, 0);
    schedule_flush();
  }
}

// The flag keeps a stream from being queued twice. The lookup gives the queue a shared reference
// and turns away streams that have already closed.
void QuicConnection::queue_for_send(StreamState& stream) {
  if (stream.queued_for_send || stream.blocked || stream.reset || !stream.has_send_work()) return;
  auto found = streams_.find(stream.id);
  if (found == streams_.end()) return;
  stream.queued_for_send = true;
  send_queue_.push_back(found->second);
}

// ---- sending ----

void QuicConnection::send_packets(const ngtcp2_path& path, const uint8_t* data, size_t size, size_t segment) {
  const auto* remote = reinterpret_cast<const sockaddr_in*>(path.remote.addr);
  const auto* local = reinterpret_cast<const sockaddr_in*>(path.local.addr);
  // `segment` is the size of each packet except perhaps a shorter last one: 3000 bytes with a
  // segment of 1200 are packets of 1200, 1200 and 600.
  endpoint_->socket().send(*remote, local->sin_addr, data, size, segment);
}

void QuicConnection::flush() {
  flush_scheduled_ = false;
  if (!conn_ || state_ >= State::Closing) return;
  if (flushing_) {
    flush_again_ = true;
    return;
  }
  if (endpoint_->socket().full()) {
    // Whatever we would write now would only wait in the socket; come back when it has room.
    endpoint_->wait_for_room(shared_from_this());
    arm_timer();
    return;
  }
  flushing_ = true;
  requeue_unblocked();
  const ngtcp2_tstamp now = quic_timestamp();
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  bool socket_full = false;
  do {
    flush_again_ = false;
    for (;;) {
      const Batch batch = fill_batch(&storage.path, now);
      if (batch.used > 0) socket_full = send_batch(storage.path, batch);
      if (batch.error != 0) {
        flushing_ = false;
        close_on_error(batch.error);
        return;
      }
      // The socket keeps what it could not send; make no more until it has room.
      if (!batch.complete || socket_full) break;
    }
  } while (flush_again_ && !socket_full);
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  // Pacing spaces what was just written by the window over the smoothed round trip. Until a round trip
  // has been measured that is ngtcp2's guess of 333 ms, by which each side's first flight held its next
  // one back by about 25 ms on any link: the dialer's certificate and Finished, then the listener's
  // HANDSHAKE_DONE. Those first flights are small (one Initial; the listener's within its
  // anti-amplification limit), and their bytes are paced with the next ones at the measured round trip.
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
  if (unanswered_since_ == UINT64_MAX && stat.bytes_in_flight > 0) unanswered_since_ = now;
  publish_congestion(stat);
  flushing_ = false;
  if (socket_full) endpoint_->wait_for_room(shared_from_this());
  arm_timer();
}

// Publishes one sample per send pass. As an example of the last test, with a window of 12,000
// bytes, 11,000 in flight and packets of 1,200, the sum of 12,200 exceeds the window, so the pass
// counts as full if streams are still queued.
void QuicConnection::publish_congestion(const ngtcp2_conn_stat& stat) {
  congestion_->publish(CongestionSample{
      .delivery_rate_bytes_per_second = stat.delivery_rate_sec,
      .congestion_window_bytes = stat.cwnd,
      .bytes_in_flight = stat.bytes_in_flight,
      .smoothed_rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(stat.smoothed_rtt)),
  });
  // Stream data still queued after a send pass, with no room for another packet in the window: the
  // congestion controller, not the application, decided what went out.
  if (!send_queue_.empty() && stat.bytes_in_flight + stat.max_tx_udp_payload_size > stat.cwnd)
    congestion_->count_window_full();
}

QuicConnection::Batch QuicConnection::fill_batch(ngtcp2_path* path, ngtcp2_tstamp now) {
  // Room for the largest packet we may send: ngtcp2 keeps its ordinary packets to the size the path is
  // known to carry and needs the room above it for its path MTU probes, which would otherwise never go
  // out and leave every packet at the 1200 bytes any path carries.
  const size_t max_packet = ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
  Batch batch;
  for (;;) {
    const ngtcp2_ssize packet = write_packet(path, send_buffer_.data() + batch.used, max_packet, now);
    if (packet < 0) {
      batch.error = static_cast<int>(packet);
      return batch;
    }
    if (packet == 0) return batch;
    const auto size = static_cast<size_t>(packet);
    if (batch.segment == 0) batch.segment = size;
    batch.used += size;
    if (size > batch.segment) {
      batch.oversized = size;
      batch.complete = true;
      return batch;
    }
    // A GSO batch is equal-size packets with at most a shorter last one.
    if (size < batch.segment || batch.used + max_packet > MAX_BATCH_BYTES) {
      batch.complete = true;
      return batch;
    }
  }
}

bool QuicConnection::send_batch(const ngtcp2_path& path, const Batch& batch) {
  const size_t equal_sized = batch.used - batch.oversized;
  send_packets(path, send_buffer_.data(), equal_sized, batch.segment);
  if (batch.oversized > 0) send_packets(path, send_buffer_.data() + equal_sized, batch.oversized, batch.oversized);
  return endpoint_->socket().full();
}

ngtcp2_ssize QuicConnection::write_packet(ngtcp2_path* path, uint8_t* out, size_t capacity, ngtcp2_tstamp now) {
  ngtcp2_pkt_info info{};
  for (;;) {
    const std::shared_ptr<StreamState> turn = next_stream();
    const std::shared_ptr<StreamState> stream = turn && turn->sequential_rank != 0 ? earliest_sequential(turn) : turn;
    ngtcp2_vec vectors[MAX_VECTORS];
    const SendOffer offer = stream ? stream->offer(vectors) : SendOffer{};
    const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (offer.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize packet = ngtcp2_conn_writev_stream(conn_.get(), path, &info, out, capacity, &written, flags,
                                                         stream ? stream->id : -1, vectors, offer.vectors, now);
    if (stream && written >= 0) {
      stream->packetised(static_cast<size_t>(written), offer);
      if (stream->unsent_bytes <= config_.stream_send_buffer) stream->write_event.notify();
      // Round robin: the next packet serves the next stream.
      if (send_queue_.size() > 1) {
        send_queue_.pop_front();
        send_queue_.push_back(turn);
      }
    }
    if (packet == NGTCP2_ERR_WRITE_MORE) continue;
    if (packet == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
      stream->blocked = true;
      blocked_.push_back(stream);
      continue;
    }
    if (packet == NGTCP2_ERR_STREAM_SHUT_WR && stream) {
      stream->write_aborted = true;
      stream->drop_unsent();
      stream->write_event.notify();
      continue;
    }
    return packet;
  }
}

bool QuicConnection::nothing_to_send(const StreamState& stream) {
  return stream.closed || stream.reset || stream.blocked || !stream.has_send_work();
}

bool QuicConnection::out_of_credit(const StreamState& stream) const {
  return stream.unsent_bytes > 0 && (ngtcp2_conn_get_max_stream_data_left(conn_.get(), stream.id) == 0 ||
                                     ngtcp2_conn_get_max_data_left(conn_.get()) == 0);
}

std::shared_ptr<StreamState> QuicConnection::next_stream() {
  while (!send_queue_.empty()) {
    auto& front = send_queue_.front();
    if (nothing_to_send(*front)) {
      front->queued_for_send = false;
      send_queue_.pop_front();
    } else if (out_of_credit(*front)) {
      // Out of credit: park it so the streams behind it still get their turn.
      front->blocked = true;
      front->queued_for_send = false;
      blocked_.push_back(front);
      send_queue_.pop_front();
    } else {
      return front;
    }
  }
  return nullptr;
}

std::shared_ptr<StreamState> QuicConnection::earliest_sequential(std::shared_ptr<StreamState> turn) const {
  for (const auto& candidate : send_queue_) {
    if (candidate->sequential_rank == 0 || candidate->sequential_rank >= turn->sequential_rank) continue;
    if (nothing_to_send(*candidate) || out_of_credit(*candidate)) continue;
    turn = candidate;
  }
  return turn;
}

void QuicConnection::requeue_unblocked() {
  if (blocked_.empty() || ngtcp2_conn_get_max_data_left(conn_.get()) == 0) return;
  // MAX_DATA has no callback of its own: look again at every stream that hit a limit.
  std::erase_if(blocked_, [this](const std::shared_ptr<StreamState>& stream) {
    if (stream->closed || stream->reset) return true;
    // Connection credit alone does not help a stream at its own limit; it stays parked until
    // on_extend_max_stream_data() or a later pass.
    if (ngtcp2_conn_get_max_stream_data_left(conn_.get(), stream->id) == 0) return false;
    stream->blocked = false;
    queue_for_send(*stream);
    return true;
  });
}

void QuicConnection::arm_timer() {
  if (!conn_ || state_ >= State::Closing) return;
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_.get()), silence_deadline());
  if (expiry == UINT64_MAX) {
    cancel_timer();
    return;
  }
  const ngtcp2_tstamp now = quic_timestamp();
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  // A timer due now while the socket is full would only spin: sending waits for room anyway.
  if (endpoint_->socket().full()) delay = std::max<std::chrono::nanoseconds>(delay, std::chrono::milliseconds(1));
  if (delay.count() == 0) {
    // Already due (often an acknowledgement ngtcp2 holds back for an eighth of the round trip): run it
    // after what the thread has queued, without a round through the kernel's timer.
    if (timer_posted_) return;
    timer_posted_ = true;
    asio::post(timer_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->timer_posted_ = false;
      self->on_timer();
    });
    return;
  }
  const ngtcp2_tstamp due = now + static_cast<ngtcp2_tstamp>(delay.count());
  if (timer_due_ <= due) return;
  timer_due_ = due;
  timer_.expires_after(delay);
  timer_.async_wait([weak = weak_from_this(), generation = ++timer_generation_](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->timer_generation_ != generation) return;
    self->timer_due_ = UINT64_MAX;
    self->on_timer();
  });
}

void QuicConnection::cancel_timer() {
  ++timer_generation_;
  timer_due_ = UINT64_MAX;
  timer_.cancel();
}

// UINT64_MAX means no deadline. A client has one while no answer at all has come to its first
// packets, and both sides have one once established. In between, the handshake timeout alone
// decides. An interval of zero turns the matching check off.
ngtcp2_tstamp QuicConnection::silence_deadline() const {
  if (unanswered_since_ == UINT64_MAX) return UINT64_MAX;
  if (state_ == State::Handshaking && !server_ && !heard_from_peer_ && config_.dial_attempt_interval.count() > 0) {
    return unanswered_since_ + to_duration(config_.dial_attempt_interval);
  }
  if (state_ == State::Established && config_.unacknowledged_timeout.count() > 0) {
    return unanswered_since_ + to_duration(config_.unacknowledged_timeout);
  }
  return UINT64_MAX;
}

// Gets past the first test only while Handshaking or Established, the two states in which
// silence_deadline() is finite. A true result means the connection has ended and the caller must
// stop.
bool QuicConnection::end_if_peer_silent(ngtcp2_tstamp now) {
  if (now < silence_deadline()) return false;
  if (state_ == State::Handshaking) {
    // Nobody has this connection: it goes without a word.
    dial_unanswered_ = true;
    finish(CloseCause{CloseCause::Kind::HandshakeTimeout, 0,
                      "no answer within " + std::to_string(config_.dial_attempt_interval.count()) + " ms"},
           {}, State::Draining);
    return true;
  }
  // Should the path be back, the peer learns of the close at once.
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  close_with(error, CloseCause{CloseCause::Kind::IdleTimeout, 0,
                               "nothing heard for " + std::to_string(config_.unacknowledged_timeout.count()) +
                                   " ms with sent data unacknowledged"});
  return true;
}

void QuicConnection::on_timer() {
  if (!conn_ || state_ >= State::Closing) return;
  const ngtcp2_tstamp now = quic_timestamp();
  // Checked before ngtcp2 handles its own timers, so a silent peer does not get another probe.
  if (end_if_peer_silent(now)) return;
  const int rc = ngtcp2_conn_handle_expiry(conn_.get(), now);
  // An idle connection ends without a packet and without lingering.
  if (rc == NGTCP2_ERR_IDLE_CLOSE && state_ == State::Established) {
    finish(CloseCause{CloseCause::Kind::IdleTimeout, 0, "idle timeout"}, {}, State::Draining);
    return;
  }
  // A silent peer during the handshake is a set-up timeout, whichever of the two timers saw it first.
  if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT || rc == NGTCP2_ERR_IDLE_CLOSE) {
    finish(CloseCause{CloseCause::Kind::HandshakeTimeout, 0, handshake_timeout_text(config_.handshake_timeout)}, {},
           State::Draining);
    return;
  }
  if (rc != 0) {
    close_on_error(rc);
    return;
  }
  // ngtcp2 only marks what an expired timer calls for; the write that follows sends the probe or
  // retransmission, and flush() also sets the next timer.
  flush();
}

// ---- closing ----

void QuicConnection::close(uint64_t code) {
  if (state_ >= State::Closing || !conn_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  close_with(error, CloseCause{CloseCause::Kind::LocalClose, code, "closed locally"});
}

// Writes one CONNECTION_CLOSE and keeps it, so on_datagram() can repeat it while the peer still
// sends. If nothing could be written, the stored packet is emptied and nothing is repeated, but
// the connection ends all the same.
void QuicConnection::close_with(const ngtcp2_connection_close_error& error, CloseCause cause) {
  if (state_ >= State::Closing || !conn_) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  close_packet_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
      conn_.get(), &storage.path, &info, close_packet_.data(), close_packet_.size(), &error, quic_timestamp());
  if (written > 0) {
    close_packet_.resize(static_cast<size_t>(written));
    send_packets(storage.path, close_packet_.data(), close_packet_.size(), close_packet_.size());
  } else {
    close_packet_.clear();
  }
  finish(std::move(cause), 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_.get())), State::Closing);
}

// The peer gets a TLS alert or an error code matching ngtcp2's; the local cause gets more detail,
// above all the reason on_verify() left for a refused certificate.
void QuicConnection::close_on_error(int error) {
  ngtcp2_connection_close_error reply;
  ngtcp2_connection_close_error_default(&reply);
  std::string description;
  if (error == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&reply, ngtcp2_conn_get_tls_alert(conn_.get()),
                                                                nullptr, 0);
    description = verify_error_.empty() ? "TLS handshake failed" : verify_error_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&reply, error, nullptr, 0);
    description = std::string("QUIC error: ") + ngtcp2_strerror(error);
  }
  close_with(reply, CloseCause{CloseCause::Kind::TransportError, reply.error_code, std::move(description)});
}

void QuicConnection::finish(CloseCause cause, std::chrono::nanoseconds linger, State next) {
  if (cause_) return;
  const bool was_established = state_ == State::Established;
  cause_ = std::move(cause);
  state_ = next;
  endpoint_->receive_budget().remove(held_);
  held_ = 0;
  end_half_open();
  cancel_timer();
  P2P_DEBUG("netstack::quic", "Connection ended", rt::log::field("cid", id_),
            rt::log::field("established", was_established), rt::log::field("cause", cause_->description));
  for (auto& [stream_id, stream] : streams_) {
    stream->read_event.notify();
    stream->write_event.notify();
  }
  streams_.clear();
  send_queue_.clear();
  blocked_.clear();
  state_event_.notify();
  accept_event_.notify();
  open_event_.notify();
  auto self = shared_from_this();
  if (hooks_.ended) {
    asio::post(timer_.get_executor(), [self] { self->hooks_.ended(*self, *self->cause_); });
  }
  // Linger so late packets of the peer meet us (draining) or our close again (closing), then let go.
  auto release = [self] {
    for (const auto& key : self->cids_) self->endpoint_->unroute(key);
    for (const auto& token : self->reset_tokens_) self->endpoint_->unwatch_reset_token(token);
    self->cids_.clear();
    self->reset_tokens_.clear();
    self->state_ = State::Closed;
  };
  if (linger.count() == 0) {
    release();
    return;
  }
  linger_timer_.expires_after(linger);
  linger_timer_.async_wait([release](const asio::error_code&) { release(); });
}

// Completes when finish() records the cause, not at the end of the linger time, and returns at
// once if that has already happened.
asio::awaitable<CloseCause> QuicConnection::closed() {
  auto keep = shared_from_this();
  while (!cause_) co_await state_event_.wait();
  co_return *cause_;
}

}  // namespace netstack::quic
