#pragma once
// Settings of the QUIC transport.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "netstack/quic/interfaces.h"

namespace netstack::quic {

// Memory one connection's unread stream data may hold before we stop returning connection credit
// (MAX_DATA), so that its peer waits rather than our memory growing. The largest honest need is the
// largest message the protocols above us send, 8 MiB, arriving in full before its stream is read (an
// application may hold a new stream unread while it decides about the peer), plus 2 MiB for the
// blocks of the other streams open meanwhile.
inline constexpr size_t CONNECTION_RECEIVE_BUDGET = 10 << 20;
// Memory the unread stream data of all connections together may hold. Past it the stream holding the
// most, on whichever connection, is reset: six connections each holding a full connection budget.
inline constexpr size_t NODE_RECEIVE_BUDGET = 64 << 20;

struct QuicConfig {
  // A connection whose handshake has not completed by then fails, in both directions.
  std::chrono::milliseconds handshake_timeout{10'000};
  // QUIC's own idle timeout (max_idle_timeout); the swarm's "no open stream" rule is separate.
  std::chrono::milliseconds max_idle_timeout{10'000};
  // Sends a PING when nothing else went out for this long, so an idle peer keeps the connection
  // (0 disables).
  std::chrono::milliseconds keep_alive_interval{5'000};
  // An established connection with sent data unacknowledged that hears nothing from its peer for this
  // long is closed (TCP_USER_TIMEOUT's rule). After a long outage QUIC's probes are seconds apart and
  // the peer may have dropped the connection meanwhile; closing lets the owner dial again at once
  // (0 disables).
  std::chrono::milliseconds unacknowledged_timeout{3'000};
  // A dial that has heard nothing from its peer this long after its first Initial starts over with a
  // fresh one, so a peer that comes back is reached within this time rather than at QUIC's doubling
  // retransmission intervals. handshake_timeout still bounds the whole dial (0 disables).
  std::chrono::milliseconds dial_attempt_interval{1'000};
  uint64_t max_streams_bidi = 256;
  uint64_t stream_receive_window = 1 << 20;       // initial per-stream credit
  uint64_t max_stream_receive_window = 6 << 20;   // auto-tuning limit
  uint64_t connection_receive_window = 4 << 20;
  uint64_t max_connection_receive_window = 15 << 20;
  // See CONNECTION_RECEIVE_BUDGET and NODE_RECEIVE_BUDGET; counted in the blocks unread data holds.
  size_t connection_receive_budget = CONNECTION_RECEIVE_BUDGET;
  size_t node_receive_budget = NODE_RECEIVE_BUDGET;
  // Bytes a stream may hold queued but not yet packetised before write() waits.
  size_t stream_send_buffer = 256 * 1024;
  // Kernel buffers of each UDP socket (SO_SNDBUF, SO_RCVBUF; the kernel doubles them). When the send
  // buffer is full, connections wait until it drains.
  int socket_send_buffer = 4 << 20;
  int socket_receive_buffer = 4 << 20;
  // Inbound handshakes in progress on one socket at or above which a new client must first prove its
  // address with a Retry round trip (RFC 9000 8.1.2); 0 sends every client through a Retry.
  size_t retry_threshold = 64;
  // Inbound handshakes in progress on one socket at or above which new client Initials are dropped,
  // address-validated or not.
  size_t max_half_open = 256;
  // Stateless resets one socket sends per second at most, for datagrams of connections it does not
  // know (RFC 9000 10.3); the rest are dropped unanswered.
  uint32_t max_stateless_resets_per_second = 100;
  // The IPv4 interface addresses reported for a 0.0.0.0 listener.
  std::function<std::vector<Ipv4Interface>()> list_interfaces = list_ipv4_interfaces;
};

}  // namespace netstack::quic
