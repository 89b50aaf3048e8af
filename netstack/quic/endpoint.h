#pragma once
// One UDP socket and the QUIC connections that use it: routes every datagram by destination connection
// id, and answers what no connection takes: on a listening socket client Initials become new server
// connections (after a Retry when too many handshakes are in progress) and unknown versions get a
// Version Negotiation; short-header datagrams for ids we do not know get a stateless reset.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "netstack/quic/receive_budget.h"
#include "netstack/quic/static_keys.h"
#include "netstack/quic/udp_socket.h"

namespace netstack::quic {

class QuicConnection;

// Length of every connection id we issue.
inline constexpr size_t CONNECTION_ID_LENGTH = 18;

// Counters of one endpoint (or summed over a transport's endpoints): what it did with datagrams no
// connection took, its inbound handshakes in progress, and its sends.
struct EndpointStats {
  uint64_t dropped = 0;      // garbage, unknown ids, Initials over the half-open cap
  uint64_t retries_sent = 0;
  uint64_t version_negotiations_sent = 0;
  uint64_t stateless_resets_sent = 0;
  size_t half_open = 0;      // inbound handshakes in progress now
  size_t half_open_peak = 0;
  uint64_t send_datagrams = 0;       // datagrams the socket's kernel took
  uint64_t send_buffer_full = 0;     // times sends had to wait for room in the socket
  uint64_t send_datagrams_lost = 0;  // datagrams the socket gave up on

  EndpointStats& operator+=(const EndpointStats& other);
};

// Datagrams of one read after which the connections they reached send what they owe (their
// acknowledgements first) before the rest is read, once per read besides its end. ngtcp2 0.12 caps a
// Cubic window at 2.89 x (its best delivery rate x minimum RTT); answered only at the end of each read,
// a window read in one go gives rate samples of one window per round trip, and a window that starts at
// that cap never measures its way out (1 MB frames on loopback: 43 kB and 400 MB/s for a whole
// connection). An answer within the read lets the peer's sending overlap our reading, so its samples
// see our pace. Once is enough: a capped window is under two of these counts, while an answer every 16
// datagrams of a fast link's long reads cost 15 % of its goodput, and every 8 cost more than it gained.
inline constexpr size_t EARLY_ANSWER_DATAGRAMS = 16;

// The limits an endpoint applies to peers it has no connection with.
struct EndpointLimits {
  size_t retry_threshold = 64;
  size_t max_half_open = 256;
  uint32_t max_stateless_resets_per_second = 100;
};

// Runs on the transport's worker thread only.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Makes a server connection for a client Initial; `original_dcid` is set when the Initial carried a
  // valid Retry token (the client's first destination id, which the server must echo). Null refuses it.
  using Acceptor = std::function<std::shared_ptr<QuicConnection>(const ReceivedDatagram&, const ngtcp2_pkt_hd&,
                                                                 const ngtcp2_cid* original_dcid)>;

  // `receive_budget` is shared by every endpoint of the transport.
  Endpoint(std::unique_ptr<UdpSocket> socket, std::shared_ptr<const StaticKeys> keys, EndpointLimits limits,
           std::shared_ptr<ReceiveBudget> receive_budget);

  void start();
  UdpSocket& socket() { return *socket_; }
  const StaticKeys& keys() const { return *keys_; }
  ReceiveBudget& receive_budget() { return *receive_budget_; }
  void set_acceptor(Acceptor acceptor) { acceptor_ = std::move(acceptor); }
  bool accepting() const { return static_cast<bool>(acceptor_); }

  void route(const std::string& connection_id, std::shared_ptr<QuicConnection> connection);
  void unroute(const std::string& connection_id);
  // The peer's stateless reset token for an id `connection` sends to: a datagram ending in it that
  // names no id of ours is that peer's stateless reset (RFC 9000 10.3.1), which only the connection
  // can recognise.
  void watch_reset_token(const std::string& token, std::shared_ptr<QuicConnection> connection);
  void unwatch_reset_token(const std::string& token);
  // An accepted connection's handshake began or ended (completed or failed).
  void half_open_started();
  void half_open_ended();
  // Closes every connection and the socket.
  void shutdown();
  EndpointStats stats() const;
  // `connection` has more to send once the socket has room again (see UdpSocket::full()).
  void wait_for_room(std::shared_ptr<QuicConnection> connection);

 private:
  void on_readable();
  void on_drained();
  void dispatch(const ReceivedDatagram& datagram, std::vector<std::shared_ptr<QuicConnection>>& touched);
  // A new client's Initial: accept it, ask it to prove its address, or drop it.
  std::shared_ptr<QuicConnection> admit(const ReceivedDatagram& datagram);
  void send_retry(const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header);
  void send_version_negotiation(const ReceivedDatagram& datagram, const ngtcp2_version_cid& ids);
  void send_invalid_token_close(const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header);
  // Sends a packet of `written` bytes (a packet writer's result) back to where `cause` came from;
  // false when the writer failed.
  bool answer(const ReceivedDatagram& cause, const uint8_t* packet, ngtcp2_ssize written);
  // Tells the sender of a short-header datagram for an id we do not know that we lost its connection.
  void send_stateless_reset(const ReceivedDatagram& datagram, const ngtcp2_version_cid& ids);
  bool take_reset_budget();
  // Reset tokens are looked up by a keyed hash, never compared as they are, so lookup timing says
  // nothing about a token's bytes (RFC 9000 10.3.1).
  uint64_t token_digest(const uint8_t* token) const;

  std::unique_ptr<UdpSocket> socket_;
  std::vector<ReceivedDatagram> received_;  // the last read's datagrams, kept for its capacity
  std::shared_ptr<const StaticKeys> keys_;
  EndpointLimits limits_;
  std::shared_ptr<ReceiveBudget> receive_budget_;
  Acceptor acceptor_;
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> routes_;
  std::unordered_map<uint64_t, std::shared_ptr<QuicConnection>> reset_tokens_;
  SecretKey token_digest_key_ = SecretKey::random();
  std::vector<std::weak_ptr<QuicConnection>> waiting_for_room_;
  bool drained_handler_set_ = false;
  EndpointStats stats_;
  double reset_budget_;
  std::chrono::steady_clock::time_point reset_budget_time_ = std::chrono::steady_clock::now();
  bool stopped_ = false;
};

}  // namespace netstack::quic
