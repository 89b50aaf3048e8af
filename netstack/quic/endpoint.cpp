#include "netstack/quic/endpoint.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "netstack/quic/clock.h"
#include "netstack/quic/quic_connection.h"

namespace netstack::quic {
namespace {

// How long a client may take to come back with the token of our Retry.
constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 10 * NGTCP2_SECONDS;
// The smallest short-header packet of ours: flags, our id, and enough bytes behind the packet number
// offset for the header protection sample (RFC 9001 5.4.2). Anything shorter is no packet of ours.
constexpr size_t MIN_STATELESS_RESET_CAUSE = 1 + CONNECTION_ID_LENGTH + 4 + 16;
constexpr size_t MAX_STATELESS_RESET = 64;

const ngtcp2_sockaddr* address_of(const sockaddr_in& address) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(&address);
}

}  // namespace

EndpointStats& EndpointStats::operator+=(const EndpointStats& other) {
  dropped += other.dropped;
  retries_sent += other.retries_sent;
  version_negotiations_sent += other.version_negotiations_sent;
  stateless_resets_sent += other.stateless_resets_sent;
  half_open += other.half_open;
  half_open_peak += other.half_open_peak;
  send_datagrams += other.send_datagrams;
  send_buffer_full += other.send_buffer_full;
  send_datagrams_lost += other.send_datagrams_lost;
  return *this;
}

void Endpoint::start() {
  if (!drained_handler_set_) {
    drained_handler_set_ = true;
    socket_->set_drained_handler([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_drained();
    });
  }
  socket_->wait_readable([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_readable();
  });
}

EndpointStats Endpoint::stats() const {
  EndpointStats stats = stats_;
  stats.send_datagrams = socket_->send_stats().datagrams_sent;
  stats.send_buffer_full = socket_->send_stats().buffer_full;
  stats.send_datagrams_lost = socket_->send_stats().datagrams_lost;
  return stats;
}

void Endpoint::wait_for_room(std::shared_ptr<QuicConnection> connection) {
  for (const auto& waiting : waiting_for_room_) {
    if (waiting.lock() == connection) return;
  }
  waiting_for_room_.push_back(std::move(connection));
}

void Endpoint::on_drained() {
  if (stopped_) return;
  // Each flush may fill the socket again and put its connection back on the list.
  auto waiting = std::move(waiting_for_room_);
  waiting_for_room_.clear();
  for (auto& weak : waiting) {
    if (auto connection = weak.lock()) connection->flush();
  }
}

void Endpoint::route(const std::string& connection_id, std::shared_ptr<QuicConnection> connection) {
  routes_[connection_id] = std::move(connection);
}

void Endpoint::unroute(const std::string& connection_id) { routes_.erase(connection_id); }

Endpoint::Endpoint(std::unique_ptr<UdpSocket> socket, std::shared_ptr<const StaticKeys> keys, EndpointLimits limits,
                   std::shared_ptr<ReceiveBudget> receive_budget)
    : socket_(std::move(socket)),
      keys_(std::move(keys)),
      limits_(limits),
      receive_budget_(std::move(receive_budget)),
      reset_budget_(limits.max_stateless_resets_per_second) {}

uint64_t Endpoint::token_digest(const uint8_t* token) const {
  static_assert(SecretKey::SIZE >= crypto_shorthash_KEYBYTES);
  uint64_t digest;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&digest), token, NGTCP2_STATELESS_RESET_TOKENLEN,
                   token_digest_key_.data());
  return digest;
}

void Endpoint::watch_reset_token(const std::string& token, std::shared_ptr<QuicConnection> connection) {
  reset_tokens_[token_digest(reinterpret_cast<const uint8_t*>(token.data()))] = std::move(connection);
}

void Endpoint::unwatch_reset_token(const std::string& token) {
  reset_tokens_.erase(token_digest(reinterpret_cast<const uint8_t*>(token.data())));
}

void Endpoint::half_open_started() {
  ++stats_.half_open;
  stats_.half_open_peak = std::max(stats_.half_open_peak, stats_.half_open);
}

void Endpoint::half_open_ended() {
  if (stats_.half_open > 0) --stats_.half_open;
}

void Endpoint::shutdown() {
  stopped_ = true;
  acceptor_ = nullptr;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  for (auto& [id, connection] : routes_) {
    if (std::find(connections.begin(), connections.end(), connection) == connections.end()) {
      connections.push_back(connection);
    }
  }
  for (auto& connection : connections) connection->close(0);
  routes_.clear();
  reset_tokens_.clear();
  socket_->close();
}

void Endpoint::on_readable() {
  if (stopped_) return;
  std::vector<std::shared_ptr<QuicConnection>> touched;
  const auto flush_touched = [&touched] {
    for (auto& connection : touched) connection->flush();
    touched.clear();
  };
  size_t datagrams_read = 0;
  // Bounded rounds, so one busy socket cannot starve the other work of the thread.
  for (int round = 0; round < 8; ++round) {
    const size_t messages = socket_->receive_batch(received_);
    for (const ReceivedDatagram& datagram : received_) {
      dispatch(datagram, touched);
      if (++datagrams_read == EARLY_ANSWER_DATAGRAMS) flush_touched();
    }
    if (messages < UdpSocket::BATCH) break;
  }
  // The rest of the read's acknowledgements leave now, not behind the readers they woke: deferred, a
  // dial through a relay that came back mid-dial once ended in a corrupted heap (quic_hostile_test).
  flush_touched();
  if (!stopped_) start();
}

void Endpoint::dispatch(const ReceivedDatagram& datagram, std::vector<std::shared_ptr<QuicConnection>>& touched) {
  // ngtcp2 asserts on an empty datagram; a hostile peer can send one.
  if (datagram.size == 0) {
    ++stats_.dropped;
    return;
  }
  ngtcp2_version_cid ids;
  const int rc = ngtcp2_pkt_decode_version_cid(&ids, datagram.data, datagram.size, CONNECTION_ID_LENGTH);
  // A client may only start with a version we lack in a datagram of full Initial size; anything
  // shorter gets no answer, so the reply can never be larger than what caused it (RFC 9000 6, 14.1).
  if (rc == NGTCP2_ERR_VERSION_NEGOTIATION && acceptor_ && datagram.size >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
    send_version_negotiation(datagram, ids);
    return;
  }
  if (rc != 0) {
    ++stats_.dropped;
    return;
  }
  auto found = routes_.find(std::string(reinterpret_cast<const char*>(ids.dcid), ids.dcidlen));
  if (found != routes_.end()) {
    auto connection = found->second;
    connection->on_datagram(datagram);
    if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
    return;
  }
  if (!(datagram.data[0] & 0x80)) {
    if (datagram.size > NGTCP2_STATELESS_RESET_TOKENLEN) {
      const auto* tail = datagram.data + datagram.size - NGTCP2_STATELESS_RESET_TOKENLEN;
      auto reset = reset_tokens_.find(token_digest(tail));
      if (reset != reset_tokens_.end()) {
        auto connection = reset->second;
        connection->on_datagram(datagram);
        return;
      }
    }
    // A short header names a connection we should have: tell the peer we lost it.
    send_stateless_reset(datagram, ids);
    return;
  }
  auto connection = admit(datagram);
  if (!connection) return;
  connection->on_datagram(datagram);
  touched.push_back(connection);
}

std::shared_ptr<QuicConnection> Endpoint::admit(const ReceivedDatagram& datagram) {
  ngtcp2_pkt_hd header;
  if (!acceptor_ || ngtcp2_accept(&header, datagram.data, datagram.size) != 0 ||
      stats_.half_open >= limits_.max_half_open) {
    ++stats_.dropped;
    return nullptr;
  }
  ngtcp2_cid original_dcid;
  bool validated = false;
  // Only our own Retry tokens mean anything here; any other token is ignored (RFC 9000 8.1.3).
  if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&original_dcid, header.token.base, header.token.len,
                                         keys_->retry_token.data(), keys_->retry_token.size(), header.version,
                                         address_of(datagram.remote), sizeof(datagram.remote), &header.dcid,
                                         RETRY_TOKEN_LIFETIME, quic_timestamp()) != 0) {
      send_invalid_token_close(datagram, header);
      ++stats_.dropped;
      return nullptr;
    }
    validated = true;
  }
  if (!validated && stats_.half_open >= limits_.retry_threshold) {
    send_retry(datagram, header);
    return nullptr;
  }
  auto connection = acceptor_(datagram, header, validated ? &original_dcid : nullptr);
  if (!connection) ++stats_.dropped;
  return connection;
}

void Endpoint::send_retry(const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = CONNECTION_ID_LENGTH;
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), keys_->retry_token.data(), keys_->retry_token.size(), header.version,
      address_of(datagram.remote), sizeof(datagram.remote), &retry_scid, &header.dcid, quic_timestamp());
  if (token_length < 0) {
    ++stats_.dropped;
    return;
  }
  // A Retry is smaller than the Initial that caused it, so it cannot amplify a spoofed flood.
  std::array<uint8_t, 256> packet;
  const ngtcp2_ssize written =
      ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &retry_scid, &header.dcid,
                                token.data(), static_cast<size_t>(token_length));
  if (!answer(datagram, packet.data(), written)) {
    ++stats_.dropped;
    return;
  }
  ++stats_.retries_sent;
}

void Endpoint::send_version_negotiation(const ReceivedDatagram& datagram, const ngtcp2_version_cid& ids) {
  uint8_t random[5];
  gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof(random));
  // Version 1, and one reserved version so clients keep ignoring versions they do not know (RFC 9000 15).
  uint32_t grease;
  std::memcpy(&grease, random + 1, sizeof(grease));
  const std::array<uint32_t, 2> versions = {NGTCP2_PROTO_VER_V1,
                                            (grease & 0xf0f0f0f0u) | NGTCP2_RESERVED_VERSION_MASK};
  // Connection ids of unknown versions may be up to 255 bytes each.
  std::array<uint8_t, 1 + 4 + 2 * (1 + 255) + sizeof(versions)> packet;
  const ngtcp2_ssize written =
      ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), random[0], ids.scid, ids.scidlen, ids.dcid,
                                           ids.dcidlen, versions.data(), versions.size());
  if (!answer(datagram, packet.data(), written)) {
    ++stats_.dropped;
    return;
  }
  ++stats_.version_negotiations_sent;
}

bool Endpoint::take_reset_budget() {
  const auto now = std::chrono::steady_clock::now();
  const double rate = limits_.max_stateless_resets_per_second;
  const double elapsed = std::chrono::duration<double>(now - reset_budget_time_).count();
  reset_budget_time_ = now;
  reset_budget_ = std::min(rate, reset_budget_ + elapsed * rate);
  if (reset_budget_ < 1) return false;
  reset_budget_ -= 1;
  return true;
}

void Endpoint::send_stateless_reset(const ReceivedDatagram& datagram, const ngtcp2_version_cid& ids) {
  // The reset is always shorter than its cause, so two endpoints cannot keep resetting each other
  // (RFC 9000 10.3.3), and a datagram too short to be a packet of ours gets no answer at all.
  if (datagram.size < MIN_STATELESS_RESET_CAUSE || !take_reset_budget()) {
    ++stats_.dropped;
    return;
  }
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, ids.dcid, ids.dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), keys_->stateless_reset.data(),
                                                   keys_->stateless_reset.size(), &dcid) != 0) {
    ++stats_.dropped;
    return;
  }
  // Up to 43 bytes one byte shorter than the cause (RFC 9000 10.3); above, a random length so the
  // size tells an observer little.
  std::array<uint8_t, MAX_STATELESS_RESET> random;
  gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random.size());
  size_t size = datagram.size - 1;
  if (size > 43) size = 43 + random[0] % (std::min(size, MAX_STATELESS_RESET) - 43 + 1);
  std::array<uint8_t, MAX_STATELESS_RESET> packet;
  // The random part includes the first byte, whose top bits ngtcp2 sets to a short header's.
  const ngtcp2_ssize written = ngtcp2_pkt_write_stateless_reset(packet.data(), size, token.data(), random.data(),
                                                                size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (!answer(datagram, packet.data(), written)) {
    ++stats_.dropped;
    return;
  }
  ++stats_.stateless_resets_sent;
}

void Endpoint::send_invalid_token_close(const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header) {
  std::array<uint8_t, 256> packet;
  const ngtcp2_ssize written =
      ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid, &header.dcid,
                                           NGTCP2_INVALID_TOKEN, nullptr, 0);
  answer(datagram, packet.data(), written);
}

bool Endpoint::answer(const ReceivedDatagram& cause, const uint8_t* packet, ngtcp2_ssize written) {
  if (written <= 0) return false;
  const auto size = static_cast<size_t>(written);
  socket_->send(cause.remote, cause.local.sin_addr, packet, size, size);
  return true;
}

}  // namespace netstack::quic
