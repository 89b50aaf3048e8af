#pragma once
// The bookkeeping of one QUIC stream that the connection and the stream handle share: what arrived
// and waits for the reader, what was written and waits for a packet or for the peer's acknowledgement,
// and how each direction ended. It never talks to ngtcp2; the connection does and records the outcome.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <ngtcp2/ngtcp2.h>

#include "runtime/bytes.h"
#include "runtime/wake_event.h"

namespace netstack::quic {

// What the next packet may carry of a stream: vectors over its unsent bytes, and whether the end of
// stream goes with them.
struct SendOffer {
  size_t vectors = 0;  // how many of the caller's vectors were filled
  size_t bytes = 0;    // the bytes those vectors cover
  bool fin = false;    // they are all of the unsent bytes and close_write asked for the end of stream
};

// Largest block one stream's received data is copied into. A stream whose data waits unread gets
// blocks that double from the size of its first piece up to this, so what it holds stays within
// twice its unread bytes (plus one block) whatever the sizes of the pieces a peer sends.
inline constexpr size_t MAX_RECEIVE_BLOCK = 64 * 1024;

// Runs on the transport's worker thread only.
struct StreamState {
  StreamState(int64_t stream_id, asio::any_io_executor executor)
      : id(stream_id), read_event(executor), write_event(executor) {}

  int64_t id;

  // Receiving.
  std::deque<rt::Bytes> received;           // full blocks, arrived in order, not yet handed to the reader
  std::optional<rt::BytesMut> receive_tail;  // the block being filled, behind `received`
  size_t receive_tail_capacity = 0;          // the tail block's size; the next block doubles it
  size_t receive_tail_room = 0;              // bytes of the tail block not yet filled
  size_t held = 0;                           // bytes of the blocks above: what unread data costs in memory
  bool fin_received = false;                 // the peer's end of stream arrived

  // Both directions.
  bool reset = false;   // either side abandoned the stream
  bool closed = false;  // ngtcp2 has closed the stream; nothing more happens on it

  // Sending.
  bool write_aborted = false;      // the peer asked us to stop sending
  std::deque<rt::Bytes> unsent;    // queued by write(), not yet packetised
  size_t unsent_offset = 0;        // bytes of unsent.front() already packetised
  size_t unsent_bytes = 0;         // the bytes of `unsent` not yet packetised
  std::deque<rt::Bytes> inflight;  // packetised, kept until the peer acknowledges them
  uint64_t inflight_start = 0;     // stream offset of inflight.front()
  bool fin_requested = false;      // close_write was called: the end of stream follows the data
  bool fin_sent = false;           // the end of stream went out in a packet
  bool queued_for_send = false;    // on the connection's send queue
  bool blocked = false;            // out of flow-control credit, parked until the peer gives more
  // 0: shares the connection with the other streams packet by packet; otherwise its place among the
  // streams that send one after the other (send_after_earlier_streams), counted from 1.
  uint64_t sequential_rank = 0;

  rt::WakeEvent read_event;   // something for the reader: data, its end, a reset or the close
  rt::WakeEvent write_event;  // room in the send buffer, or the writer's side ended

  // Data or an end of stream is waiting for a packet.
  // Nothing more goes out once the peer asked us to stop sending: the stack resets the stream instead.
  bool has_send_work() const { return !write_aborted && (unsent_bytes > 0 || (fin_requested && !fin_sent)); }
  // Queues `data` behind the unsent bytes.
  void append(rt::Bytes data);
  // Points `vectors` at the unsent bytes, in order, as far as they reach.
  SendOffer offer(std::span<ngtcp2_vec> vectors) const;
  // A packet took `bytes` of `offer`: they move to inflight, and the end of stream counts as sent when
  // the offer carried it and the packet took all of it.
  void packetised(size_t bytes, const SendOffer& offer);
  // The peer acknowledged every byte below `offset`: the inflight pieces entirely below it go.
  void acknowledged(uint64_t offset);
  // Our sending ends early: the unsent bytes are dropped.
  void drop_unsent();
  // Copies `data`, which arrived in order, behind what waits for the reader.
  void receive(std::span<const uint8_t> data);
  // Whether anything waits for the reader.
  bool has_received() const { return !received.empty() || (receive_tail && !receive_tail->empty()); }
  // Hands the oldest unread bytes to the reader: a full block, or else all that the tail holds
  // (the reader then shares that block, and the next data starts a new one).
  rt::Bytes take_received();
  // Drops what arrived and was not read; returns how many bytes that was.
  size_t drop_received();
};

}  // namespace netstack::quic
