/*
 * Moves a stream's bytes along two independent paths. To send, append() queues pieces, offer()
 * shows them without taking any, packetised() records what a packet took, and acknowledged()
 * releases what arrived. To receive, receive() copies data into growing blocks and take_received()
 * hands them over oldest first, while held follows the blocks' capacity.
 */
#include "netstack/quic/stream_state.h"

#include <algorithm>

namespace netstack::quic {

void StreamState::append(rt::Bytes data) {
  unsent_bytes += data.size();
  unsent.push_back(std::move(data));
}

SendOffer StreamState::offer(std::span<ngtcp2_vec> vectors) const {
  SendOffer result;
  // Only the front piece can be partly packetised; later ones start at zero.
  size_t skip = unsent_offset;
  for (const auto& piece : unsent) {
    if (result.vectors == vectors.size()) break;
    vectors[result.vectors].base = const_cast<uint8_t*>(piece.data()) + skip;
    vectors[result.vectors].len = piece.size() - skip;
    result.bytes += vectors[result.vectors].len;
    ++result.vectors;
    skip = 0;
  }
  // Pieces of 1, 2 and 3 bytes with two vectors cover 3 of 6, so the end waits. With nothing
  // unsent, 0 equals 0 and it goes alone.
  result.fin = fin_requested && result.bytes == unsent_bytes;
  return result;
}

void StreamState::packetised(size_t bytes, const SendOffer& offer) {
  if (offer.fin && bytes == offer.bytes) fin_sent = true;
  unsent_bytes -= bytes;
  while (bytes > 0) {
    const size_t left_in_front = unsent.front().size() - unsent_offset;
    const size_t taken = std::min(left_in_front, bytes);
    unsent_offset += taken;
    bytes -= taken;
    // After 15 bytes of pieces 10 and 20, the first is inflight and the second stays in front at
    // offset 5.
    if (unsent_offset == unsent.front().size()) {
      inflight.push_back(std::move(unsent.front()));
      unsent.pop_front();
      unsent_offset = 0;
    }
  }
}

void StreamState::acknowledged(uint64_t offset) {
  while (!inflight.empty() && inflight_start + inflight.front().size() <= offset) {
    inflight_start += inflight.front().size();
    inflight.pop_front();
  }
}

void StreamState::drop_unsent() {
  unsent.clear();
  unsent_offset = 0;
  unsent_bytes = 0;
}

void StreamState::receive(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (!receive_tail || receive_tail_room == 0) {
      if (receive_tail) received.push_back(receive_tail->split_to(receive_tail->size()));
      // A stream read as it arrives starts small each time; one whose data waits doubles its blocks.
      const size_t capacity = std::max(data.size(), std::min(2 * receive_tail_capacity, MAX_RECEIVE_BLOCK));
      receive_tail.emplace(capacity);
      // Unread 1400-byte pieces get blocks of 1400, 2800, then 5600 bytes.
      receive_tail_capacity = capacity;
      receive_tail_room = capacity;
      held += capacity;
    }
    const size_t taken = std::min(receive_tail_room, data.size());
    receive_tail->append(data.first(taken));
    receive_tail_room -= taken;
    data = data.subspan(taken);
  }
}

rt::Bytes StreamState::take_received() {
  if (!received.empty()) {
    rt::Bytes front = std::move(received.front());
    received.pop_front();
    // Only full blocks enter received, so this size equals the capacity receive() added.
    held -= front.size();
    return front;
  }
  if (!receive_tail) return {};
  rt::Bytes rest = receive_tail->split_to(receive_tail->size());
  receive_tail.reset();
  // The whole capacity leaves, even if the block was partly filled.
  held -= receive_tail_capacity;
  receive_tail_capacity = 0;
  receive_tail_room = 0;
  return rest;
}

size_t StreamState::drop_received() {
  size_t dropped = 0;
  for (const auto& piece : received) dropped += piece.size();
  // Counts filled bytes, so the result can be smaller than the drop in held.
  if (receive_tail) dropped += receive_tail->size();
  received.clear();
  receive_tail.reset();
  receive_tail_capacity = 0;
  receive_tail_room = 0;
  held = 0;
  return dropped;
}

}  // namespace netstack::quic
